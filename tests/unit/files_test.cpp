#include "util/files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(Files, IdentityAndRegularFileProbes) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_hard_link(dir / "file", dir / "hard");
  EXPECT_EQ(util::try_file_identity(dir / "link"), util::try_file_identity(dir / "hard"));
  EXPECT_NE(util::try_file_identity(dir / "file"), util::try_file_identity(dir.path()));
  EXPECT_EQ(util::has_other_links(dir / "file"), true);
  EXPECT_FALSE(util::file_identity(dir / "missing"));
  auto probe = util::probe_regular_file(dir / "file");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->is_regular && probe->no_reparse_point);
  auto link_probe = util::probe_regular_file(dir / "link");
  ASSERT_TRUE(link_probe);
  EXPECT_TRUE(link_probe->is_regular);
  fs::create_directory_symlink(dir.path(), dir / "dirlink");
  EXPECT_FALSE(util::probe_regular_file(dir / "dirlink")->is_regular);
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(util::probe_regular_file(dir / "dangling"));
  EXPECT_FALSE(util::probe_regular_file(dir / "missing"));
}

}  // namespace
