#include "util/files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(Files, Identity) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_hard_link(dir / "file", dir / "hard");
  EXPECT_EQ(util::try_file_identity(dir / "link"), util::try_file_identity(dir / "hard"));
  EXPECT_NE(util::try_file_identity(dir / "file"), util::try_file_identity(dir.path()));
  EXPECT_EQ(util::has_other_links(dir / "file"), true);
  EXPECT_FALSE(util::file_identity(dir / "missing"));
}

// Regular means a regular file once links are followed: a device or a FIFO
// where a program or a configuration file is expected is refused, not opened.
TEST(Files, ProbeRegularFile) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "dir");
  fs::create_directory_symlink(dir / "dir", dir / "dirlink");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "nulllink");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    const char* name;
    std::optional<bool> regular;  // nullopt: nothing there
  };
  const Case cases[] = {
      {"file", true},
      {"link", true},
      {"dir", false},
      {"dirlink", false},
      {"fifo", false},
      {"nulllink", false},
      {"dangling", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = util::probe_regular_file(dir / c.name);
    ASSERT_EQ(probe.has_value(), c.regular.has_value());
    if (!probe) continue;
    EXPECT_EQ(probe->is_regular, *c.regular);
    EXPECT_TRUE(probe->no_reparse_point);
  }
  auto dev_null = util::probe_regular_file("/dev/null");
  ASSERT_TRUE(dev_null);
  EXPECT_FALSE(dev_null->is_regular);
}

// The last-use marks of installed toolchains are read through modified_ns: a
// time before 1970 or a missing marker is no last use.
TEST(Files, ModifiedNs) {
  TempDir dir;
  std::ofstream(dir / "recent") << "x";
  std::ofstream(dir / "ancient") << "x";
  const auto recent = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)) +
                                                        std::chrono::milliseconds(250));
  fs::last_write_time(dir / "recent", recent);
  fs::last_write_time(dir / "ancient",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-86400))));
  fs::create_symlink(dir / "recent", dir / "link");
  EXPECT_EQ(util::modified_ns(dir / "recent"), 1'700'000'000'250'000'000ull);
  EXPECT_EQ(util::modified_ns(dir / "link"), 1'700'000'000'250'000'000ull);
  EXPECT_EQ(util::modified_ns(dir / "ancient"), std::nullopt);
  EXPECT_EQ(util::modified_ns(dir / "missing"), std::nullopt);
}

}  // namespace
