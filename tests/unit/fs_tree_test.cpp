#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A directory chain deeper than the walk holds open at once, a file at each
// level.
fs::path make_chain(const fs::path& root, int levels) {
  fs::path dir = root;
  for (int level = 0; level < levels; ++level) {
    dir /= "d";
    write(dir / ("f" + std::to_string(level)), std::string(static_cast<std::size_t>(level), 'x'));
  }
  return dir;
}

// Every entry is visited once with what it is itself; a link to a directory
// is never entered, and neither is a directory the visitor declines.
TEST(WalkTree, VisitsEachEntryOnceEnteringOnlyChosenDirectories) {
  TempDir dir;
  fs::path root = dir / "root";
  write(root / "a" / "one", "1");
  write(root / "a" / "b" / "two", "22");
  write(root / "skip" / "hidden", "333");
  write(dir / "outside" / "far", "4444");
  fs::create_directory_symlink(dir / "outside", root / "a" / "to-outside");
  fs::create_hard_link(root / "a" / "one", root / "one-again");

  std::map<std::string, int> seen;
  std::uint64_t file_bytes = 0;
  std::uint64_t unlisted = platform::walk_tree(root, [&](std::string_view name, const auto& stat) {
    EXPECT_TRUE(stat) << name;
    seen[std::string(name)] += 1;
    if (name == "to-outside") {
      EXPECT_TRUE(stat->link && !stat->directory);
    }
    if (name == "one-again") {
      EXPECT_EQ(stat->links, 2u);
    }
    if (stat->regular) file_bytes += stat->size;
    return stat->directory && name != "skip";
  });
  EXPECT_EQ(unlisted, 0u);
  std::map<std::string, int> expected{{"a", 1},    {"b", 1},          {"one", 1},      {"two", 1},
                                      {"skip", 1}, {"to-outside", 1}, {"one-again", 1}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(file_bytes, 4u);

  // A root that cannot be listed is one directory unlisted, nothing visited.
  int visits = 0;
  EXPECT_EQ(platform::walk_tree(dir / "missing",
                                [&](std::string_view, const auto&) {
                                  ++visits;
                                  return true;
                                }),
            1u);
  EXPECT_EQ(visits, 0);
}

// Deeper than the directories held open at once, the walk and the removal
// reach every level.
TEST(WalkTree, ReachesTheBottomOfADeepTree) {
  TempDir dir;
  constexpr int kLevels = 150;
  make_chain(dir / "root", kLevels);
  std::uint64_t files = 0, bytes = 0;
  EXPECT_EQ(platform::walk_tree(dir / "root",
                                [&](std::string_view, const auto& stat) {
                                  if (stat->regular) {
                                    files += 1;
                                    bytes += stat->size;
                                  }
                                  return stat->directory;
                                }),
            0u);
  EXPECT_EQ(files, static_cast<std::uint64_t>(kLevels));
  EXPECT_EQ(bytes, static_cast<std::uint64_t>(kLevels * (kLevels - 1) / 2));

  ASSERT_TRUE(platform::remove_tree(dir / "root"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "root")));
}

// What the path names goes, a directory with all under it; a link goes
// itself and what it points to stays; nothing there is no failure.
TEST(RemoveTree, RemovesWhatThePathNamesNeverWhatLinksPointTo) {
  TempDir dir;
  write(dir / "outside" / "kept", "k");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases{
      {"a tree with links",
       [&](const fs::path& path) {
         write(path / "x" / "y" / "file", "f");
         fs::create_directory(path / "empty");
         fs::create_directory_symlink(dir / "outside", path / "x" / "link-to-dir");
         fs::create_symlink(dir / "outside" / "kept", path / "link-to-file");
         fs::create_hard_link(dir / "outside" / "kept", path / "x" / "hard");
       }},
      {"a tree that fans out below its top",
       [&](const fs::path& path) {
         for (int sub = 0; sub < 12; ++sub)
           for (int file = 0; file < 5; ++file)
             write(path / "only" / std::to_string(sub) / "deeper" / std::to_string(file), "f");
         write(path / "only" / "beside", "b");
         fs::create_directory_symlink(dir / "outside", path / "only" / "3" / "link-to-dir");
       }},
      {"a file", [](const fs::path& path) { write(path, "f"); }},
      {"a link to a directory", [&](const fs::path& path) { fs::create_directory_symlink(dir / "outside", path); }},
      {"nothing", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / "doomed";
    c.make(path);
    auto removed = platform::remove_tree(path);
    EXPECT_TRUE(removed) << (removed ? "" : removed.error().message());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::is_regular_file(dir / "outside" / "kept"));
  }
}

}  // namespace
