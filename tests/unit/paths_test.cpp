#include "util/paths.hpp"

#include <fstream>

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
