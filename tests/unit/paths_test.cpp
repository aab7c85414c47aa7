#include "util/paths.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(Paths, CanonicalPathsAndPathText) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_FALSE(util::canonicalize_simple(dir / "missing"));
  EXPECT_EQ(*util::canonicalize_simple(dir / "link"), fs::canonical(dir / "file"));
  EXPECT_EQ(util::canonical_or_given(dir / "missing"), dir / "missing");
  EXPECT_EQ(util::os_to_string_lossy(fs::path("a\xff" "b")), "a\xEF\xBF\xBD" "b");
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

TEST(Paths, FindOnPathSkipsDirectoriesAndEmptyEntries) {
  TempDir dir;
  fs::create_directories(dir / "a/git");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "b/git") << "#!/bin/sh\n";
  ScopedEnv path("PATH", "::" + (dir / "a").string() + ":" + (dir / "b").string());
  EXPECT_EQ(util::find_on_path("git"), dir / "b/git");
  EXPECT_EQ(util::find_on_path("nothing-here"), std::nullopt);
  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_EQ(util::find_on_path("git"), std::nullopt);
}

}  // namespace
