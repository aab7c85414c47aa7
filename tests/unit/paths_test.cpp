#include "util/paths.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::EnvVars;

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(Paths, CanonicalPathsAndPathText) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_FALSE(util::canonicalize_simple(dir / "missing"));
  EXPECT_EQ(*util::canonicalize_simple(dir / "link"), fs::canonical(dir / "file"));
  EXPECT_EQ(util::canonical_or_given(dir / "missing"), dir / "missing");
  EXPECT_EQ(util::os_to_string_lossy(fs::path("a\xff"
                                              "b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Paths, AncestorsNearestFirstToTheRoot) {
  using List = std::vector<fs::path>;
  struct Case {
    fs::path dir;
    List expected;
  } cases[] = {
      {"/a/b/c", {"/a/b/c", "/a/b", "/a", "/"}},
      {"/a/b/", {"/a/b", "/a", "/"}},
      {"/", {"/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ancestors(c.dir), c.expected) << c.dir;
  // A relative directory is taken from the current one, so the walk goes on
  // above it rather than stopping at the first name.
  List from_relative = util::ancestors("x");
  List from_current = util::ancestors(fs::current_path());
  ASSERT_EQ(from_relative.size(), from_current.size() + 1);
  EXPECT_EQ(from_relative.front(), fs::current_path() / "x");
  EXPECT_TRUE(std::equal(from_current.begin(), from_current.end(), from_relative.begin() + 1));
}

TEST(Paths, FindOnPathTakesTheFirstProgramItMayRun) {
  TempDir dir;
  auto program = [&](const std::string& name, fs::perms perms) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << "#!/bin/sh\necho " << name << "\n";
    fs::permissions(dir / name, perms);
  };
  fs::create_directories(dir / "a/tool");                             // a directory
  program("b/tool", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "gone", dir / "c/tool");  // a link to nothing
  fs::create_directories(dir / "d");
  fs::create_symlink("/dev/null", dir / "d/tool");  // not a regular file
  program("e/real", fs::perms::owner_all);
  fs::create_directories(dir / "f");
  fs::create_symlink(dir / "e/real", dir / "f/tool");  // a link to a program
  program("g/tool", fs::perms::owner_all);
  std::string path = "::";
  for (const char* entry : {"a", "b", "c", "d", "f", "g"}) path += (dir / entry).string() + ":";
  const util::Environment env(EnvVars{{"PATH", path}});
  EXPECT_EQ(util::find_on_path("tool", env), dir / "f/tool");
  EXPECT_EQ(util::find_on_path("nothing-here", env), std::nullopt);

  // A child started by name runs what the search finds, PATH being the child's.
  platform::Command by_name("tool");
  by_name.env_clear = true;
  by_name.set_env("PATH", path);
  EXPECT_EQ(testing_support::run(by_name).out, "e/real\n");

  EXPECT_EQ(util::find_on_path("tool", util::Environment()), std::nullopt);
}

}  // namespace
