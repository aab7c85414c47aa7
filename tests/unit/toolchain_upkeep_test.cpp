// Version order for the newest toolchain, the last-use marker, the toolchain
// a compiler path belongs to, and the checks on toolchains the program did
// not install.

#include <chrono>

#include <gtest/gtest.h>

#include "support.hpp"
#include "toolchain/ensure.hpp"
#include "toolchain/upkeep.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"

namespace {

using namespace testing_support;
using namespace toolchain;

TEST(ToolchainUpkeep, VersionOrder) {
  struct Case {
    const char *a, *b;
    std::optional<std::strong_ordering> order;
  };
  const auto less = std::strong_ordering::less, greater = std::strong_ordering::greater;
  const std::vector<Case> cases = {
      {"1.86.0", "1.87.0-beta.1", less},      {"1.87.0-nightly", "1.87.0", less},
      {"1.87.0", "1.87.0-nightly", greater},  {"1.87.0-beta.2", "1.87.0-beta.10", less},
      {"1.87.0-beta", "1.87.0-beta.1", less}, {"1.87.0-alpha", "1.87.0-beta.1", less},
      {"1.10.0", "1.9.0", greater},           {"1.9.0+x", "1.9.0", std::strong_ordering::equal},
      {"1.9", "1.9.0", std::nullopt},         {"01.9.0", "1.9.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(ToolchainUpkeep, NewestAndTheCompilersToolchain) {
  TempDir home;
  std::vector<ResolvedToolchain> all;
  for (auto [id, version] :
       {std::pair{"a", "1.87.0"}, std::pair{"b", "1.88.0-nightly"}, std::pair{"c", "1.88.0"}, std::pair{"d", "junk"}}) {
    fs::path dir = home / "toolchains" / id;
    ASSERT_TRUE(write_toolchain_record(dir, ToolchainRecord{id, version, "", "", "", {}, 0, std::nullopt}));
    all.push_back({id, dir, false});
  }
  all.push_back({"linked", home / "elsewhere", true});
  EXPECT_EQ(newest_installed_toolchain(all)->name, "c");

  auto found = installed_toolchain_of_compiler(home.path(), home / "toolchains/b/bin/rustc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "b");
  EXPECT_TRUE(installed_toolchain_of_compiler(home.path() / "", home / "toolchains/./b/bin/rustc"));
  EXPECT_FALSE(installed_toolchain_of_compiler(home.path(), home / "elsewhere/bin/rustc"));
  fs::create_directories(home / "toolchains/norecord/bin");
  EXPECT_FALSE(installed_toolchain_of_compiler(home.path(), home / "toolchains/norecord/bin/rustc"));
}

TEST(ToolchainUpkeep, MarkUsedWritesAtMostHourly) {
  TempDir dir;
  ResolvedToolchain toolchain{"t", dir.path(), false};
  fs::path marker = dir / ".zelko-used";
  mark_used(toolchain);
  ASSERT_TRUE(fs::exists(marker));
  auto half_hour_ago = fs::file_time_type::clock::now() - std::chrono::minutes(30);
  fs::last_write_time(marker, half_hour_ago);
  mark_used(toolchain);
  EXPECT_EQ(fs::last_write_time(marker), half_hour_ago);
  fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(2));
  mark_used(toolchain);
  EXPECT_GT(fs::last_write_time(marker), half_hour_ago);
  mark_used(ResolvedToolchain{"linked", dir / "linked", true});
  EXPECT_FALSE(fs::exists(dir / "linked"));
}

TEST(ExternalToolchain, ComponentLinesMayCarryPreviewAndTarget) {
  TempDir dir;
  util::write_bytes(dir / "bin/rustc", "");
  util::write_bytes(dir / "lib/rustlib/components",
                    "rustc-x86_64-unknown-linux-gnu\r\nrustfmt-preview-x86_64-unknown-linux-gnu\nclippy-preview\n");
  fs::create_directories(dir / "lib/rustlib/wasm32-unknown-unknown/lib");
  auto ok = check_external_toolchain("sys", dir.path(), {"rustc", "rustfmt", "clippy"}, {"wasm32-unknown-unknown"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->external);
  EXPECT_EQ(check_external_toolchain("sys", dir.path(), {"rust"}, {}).error().message,
            "toolchain sys may lack component rust, and Zelkorin does not change a linked toolchain");
  EXPECT_EQ(check_external_toolchain("sys", dir.path(), {}, {"aarch64-apple-darwin"}).error().message,
            "toolchain sys has no standard library for aarch64-apple-darwin, and Zelkorin does not change a linked "
            "toolchain");
  EXPECT_EQ(check_external_toolchain("sys", dir / "none", {}, {}).error().message,
            (dir / "none").string() + " is not a toolchain: it has no " + (dir / "none/bin/rustc").string());
}

}  // namespace
