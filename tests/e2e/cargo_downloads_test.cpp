// Cargo's own collection of the downloads under `<home>/cargo`, run with the
// machine's real Cargo on git downloads of local repositories: which Cargo
// runs it, a registered process that keeps it away, a dry run, and the
// repair after a collector killed while Cargo collects.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "rustup_stable.hpp"
#include "space/cargo_runs.hpp"
#include "space/downloads.hpp"
#include "support.hpp"
#include "toolchain/record.hpp"
#include "util/atomic_file.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::uint64_t kDayNs = 86'400'000'000'000;

void write_crate(const fs::path& dir, const std::string& name, const std::string& deps) {
  util::write_bytes(dir / "Cargo.toml", fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                                                    "\n[dependencies]\n{}",
                                                    name, deps));
}

// Runs a command to its end and expects it to succeed.
RunResult must_run(platform::Command command) {
  auto result = run(std::move(command));
  EXPECT_EQ(result.code, 0) << command.program << ": " << result.err;
  return result;
}

// Moves the last use of every download whose name starts with `prefix` back
// by `age_ns`: in Cargo's last-use database and on disk.
void age_downloads(const fs::path& cargo_home, const std::string& prefix, std::uint64_t age_ns) {
  const std::uint64_t when_ns = util::now_unix_ns() - age_ns;
  must_run(platform::Command(
      "python3", {"-c",
                  "import sqlite3, sys\n"
                  "db = sqlite3.connect(sys.argv[1])\n"
                  "when, prefix = int(sys.argv[2]), sys.argv[3]\n"
                  "db.execute('update git_db set timestamp=? where name like ?', (when, prefix + '%'))\n"
                  "db.execute('update git_checkout set timestamp=? where git_id in "
                  "(select id from git_db where name like ?)', (when, prefix + '%'))\n"
                  "db.commit()\n",
                  (cargo_home / ".global-cache").string(), std::to_string(when_ns / 1'000'000'000), prefix}));
  std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::nanoseconds(when_ns)};
  auto file_time = std::chrono::file_clock::from_sys(when);
  for (const char* parent : {"git/db", "git/checkouts"})
    for (const auto& entry : fs::directory_iterator(cargo_home / parent)) {
      if (!entry.path().filename().string().starts_with(prefix)) continue;
      for (const auto& inner : fs::recursive_directory_iterator(entry.path()))
        if (inner.is_directory() && !inner.is_symlink()) fs::last_write_time(inner.path(), file_time);
      fs::last_write_time(entry.path(), file_time);
    }
}

// A program home with the machine's stable toolchain linked as the default
// and copied in as an installed toolchain (whose Cargo collects the
// downloads), and a Cargo home holding the git downloads of two local
// repositories: `olddep`, last used 100 days ago, and `keptdep`, an hour
// ago. The workspace depends on `keptdep`.
struct DownloadsHome {
  std::unique_ptr<Home> h = linked_sys_home();
  fs::path cargo_home;
  fs::path stable;
  std::optional<space::DownloadsCargo> cargo;

  bool ready() const { return h != nullptr; }

  DownloadsHome() {
    if (!h) return;
    stable = *rustup_stable();
    cargo_home = h->home / "cargo";
    install_stable_copy();
    const fs::path repos = h->work / "repos";
    for (const char* name : {"olddep", "keptdep"}) {
      write_crate(repos / name, name, "");
      util::write_bytes(repos / name / "src/lib.rs", "pub fn answer() -> u32 { 42 }\n");
      commit_all(repos / name);
    }
    auto dep = [&](const char* name) { return fmt::format("{} = {{ git = \"file://{}\" }}\n", name, (repos / name).string()); };
    write_crate(h->work / "filler", "filler", dep("olddep") + dep("keptdep"));
    util::write_bytes(h->work / "filler/src/lib.rs", "");
    write_crate(h->ws, "app", dep("keptdep"));
    util::write_bytes(h->ws / "src/main.rs", "fn main() { println!(\"{}\", keptdep::answer()); }\n");
    for (const fs::path& dir : {h->work / "filler", h->ws}) must_run(cargo_in(dir, {"fetch", "-q"}));
    age_downloads(cargo_home, "olddep", 100 * kDayNs);
    age_downloads(cargo_home, "keptdep", kDayNs / 24);
    cargo = space::cargo_for_download_gc(h->home.path());
  }

  // The stable toolchain as an installed one: its programs and libraries
  // linked, with the record the installer writes.
  void install_stable_copy() {
    const fs::path dir = h->home / "toolchains/stable-copy";
    fs::create_directories(dir);
    for (const char* part : {"bin", "lib"}) fs::create_directory_symlink(stable / part, dir / part);
    auto version = must_run(platform::Command((stable / "bin/rustc").string(), {"--version"})).out;
    version = version.substr(6, version.find(' ', 6) - 6);  // "rustc 1.95.0 (...)"
    ASSERT_TRUE(toolchain::write_toolchain_record(dir, toolchain::ToolchainRecord{"stable-copy", version, "", "", "", {}, 0, {}}));
  }

  platform::Command cargo_in(const fs::path& dir, std::vector<std::string> args) const {
    platform::Command command((stable / "bin/cargo").string(), std::move(args));
    command.set_env("CARGO_HOME", cargo_home.string());
    command.remove_env("CARGO_NET_OFFLINE");
    command.cwd = dir;
    return command;
  }

  bool has(const std::string& parent, const std::string& prefix) const {
    for (const auto& entry : fs::directory_iterator(cargo_home / parent))
      if (entry.path().filename().string().starts_with(prefix)) return true;
    return false;
  }

  space::DownloadsGoal goal() const {
    std::uint64_t bytes = space::measure_cargo_dir(cargo_home, "registry") + space::measure_cargo_dir(cargo_home, "git");
    return {bytes, UINT64_MAX, 0, bytes, 1ull << 40, util::now_unix_ns()};
  }
};

TEST(CargoDownloads, NewestInstalledCargoCollectsOnlyWhenNoRegisteredRunLives) {
  DownloadsHome d;
  if (!d.ready()) GTEST_SKIP() << "no rustup stable toolchain";
  ASSERT_TRUE(d.cargo);
  EXPECT_EQ(d.cargo->cargo, d.h->home / "toolchains/stable-copy/bin/cargo");
  EXPECT_EQ(d.cargo->runs_dir, d.h->home / "cargo-runs");
  ASSERT_TRUE(d.has("git/db", "olddep") && d.has("git/checkouts", "olddep"));
  const fs::path cache = d.h->home / "cache";

  // A registered process that lives keeps Cargo away.
  platform::Command sleeper("sleep", {"600"});
  auto running = platform::spawn(sleeper);
  ASSERT_TRUE(running);
  util::write_bytes(d.cargo->runs_dir / std::to_string(running->pid), "");
  auto left = space::collect_downloads(cache, *d.cargo, d.goal(), false);
  EXPECT_EQ(left.cargo_left, fmt::format("Cargo's downloads were left: 1 Zelkorin command was running Cargo (process {})",
                                         running->pid));
  EXPECT_FALSE(left.failed);
  EXPECT_TRUE(d.has("git/db", "olddep"));
  platform::kill(*running);
  ASSERT_TRUE(platform::wait(*running));

  // A dry run tells what Cargo would remove and changes nothing.
  auto before = d.goal();
  auto dry = space::collect_downloads(cache, *d.cargo, before, true);
  EXPECT_FALSE(dry.failed) << *dry.failed;
  EXPECT_FALSE(dry.cargo_left);
  EXPECT_TRUE(dry.summary.starts_with("Summary ")) << dry.summary;
  EXPECT_GT(dry.freed, 0u);
  EXPECT_TRUE(d.has("git/db", "olddep") && d.has("git/checkouts", "olddep"));
  EXPECT_TRUE(fs::exists(d.cargo->runs_dir / std::to_string(running->pid)));
  EXPECT_FALSE(fs::exists(d.cargo->runs_dir / ".cleaning"));

  // The real run removes what was last used 100 days ago, and only that; the
  // ended process's file is pruned.
  auto real = space::collect_downloads(cache, *d.cargo, before, false);
  EXPECT_FALSE(real.failed) << *real.failed;
  EXPECT_TRUE(real.summary.starts_with("Removed ")) << real.summary;
  EXPECT_EQ(real.freed, before.downloads_before - d.goal().downloads_before);
  EXPECT_GT(real.freed, 0u);
  EXPECT_FALSE(d.has("git/db", "olddep") || d.has("git/checkouts", "olddep"));
  EXPECT_TRUE(d.has("git/db", "keptdep") && d.has("git/checkouts", "keptdep"));
  EXPECT_FALSE(fs::exists(d.cargo->runs_dir / std::to_string(running->pid)));
  EXPECT_FALSE(fs::exists(d.cargo->runs_dir / ".cleaning"));

  // Nothing older than 30 days is left and the bounds are met: Cargo is not run.
  auto again = space::collect_downloads(cache, *d.cargo, d.goal(), false);
  EXPECT_EQ(again.summary, "");
  EXPECT_EQ(again.freed, 0u);
  EXPECT_FALSE(again.failed);
}

}  // namespace
