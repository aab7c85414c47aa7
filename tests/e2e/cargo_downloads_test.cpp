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
#include "proc.hpp"
#include "rustup_stable.hpp"
#include "space/cargo_runs.hpp"
#include "space/downloads.hpp"
#include "support.hpp"
#include "toolchain/record.hpp"
#include "util/atomic_file.hpp"
#include "util/lock.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::uint64_t kDayNs = 86'400'000'000'000;

void write_crate(const fs::path& dir, const std::string& name, const std::string& deps) {
  util::write_bytes(dir / "Cargo.toml",
                    fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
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
    auto dep = [&](const char* name) {
      return fmt::format("{} = {{ git = \"file://{}\" }}\n", name, (repos / name).string());
    };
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
    ASSERT_TRUE(toolchain::write_toolchain_record(
        dir, toolchain::ToolchainRecord{"stable-copy", version, "", "", "", {}, 0, {}}));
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
    std::uint64_t bytes =
        space::measure_cargo_dir(cargo_home, "registry") + space::measure_cargo_dir(cargo_home, "git");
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
  sleeper.out.kind = sleeper.err.kind = platform::Stdio::Null;
  auto running = platform::spawn(sleeper);
  ASSERT_TRUE(running);
  util::write_bytes(d.cargo->runs_dir / std::to_string(running->pid), "");
  auto left = space::collect_downloads(cache, *d.cargo, d.goal(), false);
  EXPECT_EQ(
      left.cargo_left,
      fmt::format("Cargo's downloads were left: 1 Zelkorin command was running Cargo (process {})", running->pid));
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

// Polls until `done` holds; false when it never does within a minute.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The Cargo that collects downloads in `cargo_home` (it works there).
std::optional<std::uint32_t> collecting_cargo(const fs::path& cargo_home) {
  auto processes = proc::list_processes();
  if (!processes) return std::nullopt;
  for (const auto& process : *processes)
    if (process.image_path && process.image_path->filename() == "cargo" && process.current_dir == cargo_home)
      return process.pid;
  return std::nullopt;
}

// Whether the process waits for a file lock (a blocked request in /proc/locks).
bool waits_for_a_lock(std::uint32_t pid) {
  const std::string locks = platform::read_file("/proc/locks").value_or("");
  for (auto line : util::split_lines(locks))
    if (line.find("->") != std::string_view::npos && line.find(fmt::format(" {} ", pid)) != std::string_view::npos)
      return true;
  return false;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// `zelko gc` killed while its Cargo collects (Cargo is held on its own
// package-cache lock by flock(1)): that Cargo keeps the register's lock, so
// the next build waits with one note until it ends, then repairs what was
// touched since the clean began (a checkout changed meanwhile) and builds.
// Then the collection through `zelko gc`: kept away by a live registered
// process, and done by Cargo once none lives.
TEST(CargoDownloads, GcKilledDuringCargosPassIsRepairedByTheNextBuild) {
  DownloadsHome d;
  if (!d.ready()) GTEST_SKIP() << "no rustup stable toolchain";
  const fs::path runs = d.h->home / "cargo-runs";
  const fs::path package_lock = d.cargo_home / ".package-cache";
  // flock(1) holds the lock until its program, reading the pipe, ends.
  platform::Command hold("flock", {"-o", package_lock.string(), "cat"});
  hold.in.kind = platform::Stdio::Pipe;
  hold.out.kind = hold.err.kind = platform::Stdio::Null;
  auto holder = platform::spawn(hold);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(eventually([&] {
    auto attempt = util::try_lock_exclusive(package_lock);
    return attempt && std::holds_alternative<util::Busy>(*attempt);
  }));

  const fs::path gc_out = d.h->work / "gc.out";
  auto gc_fd = platform::open_output(gc_out, platform::OutputMode::Truncate);
  ASSERT_TRUE(gc_fd);
  platform::Command gc_command = d.h->command(zelko_exe(), {"gc"}, d.h->ws);
  gc_command.out = gc_command.err = {platform::Stdio::Fd, gc_fd->get()};
  auto gc = platform::spawn(without_outside_zelko_env(gc_command));
  ASSERT_TRUE(gc);
  std::optional<std::uint32_t> cargo;
  ASSERT_TRUE(eventually([&] { return fs::exists(runs / ".cleaning") && (cargo = collecting_cargo(d.cargo_home)); }))
      << platform::read_file(gc_out).value_or("");
  ASSERT_TRUE(eventually([&] { return waits_for_a_lock(*cargo); }));
  platform::kill(*gc);
  ASSERT_TRUE(platform::wait(*gc));

  // The build waits while the killed collector's Cargo runs.
  const fs::path build_err = d.h->work / "build.err";
  auto err_fd = platform::open_output(build_err, platform::OutputMode::Truncate);
  ASSERT_TRUE(err_fd);
  platform::Command build_command = d.h->command(zelko_exe(), {"build"}, d.h->ws);
  build_command.out.kind = platform::Stdio::Null;
  build_command.err = {platform::Stdio::Fd, err_fd->get()};
  auto build = platform::spawn(without_outside_zelko_env(build_command));
  ASSERT_TRUE(build);
  const std::string note = "waiting for Zelkorin to finish collecting Cargo's downloads";
  ASSERT_TRUE(eventually([&] { return platform::read_file(build_err).value_or("").find(note) != std::string::npos; }));
  EXPECT_FALSE(fs::exists(runs / std::to_string(build->pid)));
  EXPECT_TRUE(proc::is_process_alive(*cargo));

  // A checkout changed since the clean began counts as begun on; the kept
  // git database is not touched.
  fs::path checkout;
  for (const auto& entry : fs::directory_iterator(d.cargo_home / "git/checkouts"))
    if (entry.path().filename().string().starts_with("keptdep"))
      checkout = fs::directory_iterator(entry.path())->path();
  ASSERT_FALSE(checkout.empty());
  util::write_bytes(checkout / "src/marker", "");

  ASSERT_TRUE(platform::wait(*holder));  // closes its input
  auto built = platform::wait(*build);
  ASSERT_TRUE(built);
  const std::string err = *platform::read_file(build_err);
  EXPECT_EQ(built->code, 0) << err;
  EXPECT_EQ(count(err, note), 1u) << err;
  EXPECT_FALSE(proc::is_process_alive(*cargo));
  EXPECT_FALSE(fs::exists(checkout / "src/marker"));
  EXPECT_TRUE(d.has("git/db", "keptdep"));
  EXPECT_FALSE(d.has("git/db", "olddep") || d.has("git/checkouts", "olddep"));
  EXPECT_FALSE(fs::exists(runs / ".cleaning"));

  // The collection through the command: a live registered process keeps Cargo away.
  age_downloads(d.cargo_home, "keptdep", 100 * kDayNs);
  platform::Command sleep_command("sleep", {"600"});
  sleep_command.out.kind = sleep_command.err.kind = platform::Stdio::Null;
  auto sleeper = platform::spawn(sleep_command);
  ASSERT_TRUE(sleeper);
  util::write_bytes(runs / std::to_string(sleeper->pid), "");
  auto left = d.h->zelko({"gc"});
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_NE((left.out + left.err)
                .find(fmt::format("Cargo's downloads were left: 1 Zelkorin command was running Cargo (process {})",
                                  sleeper->pid)),
            std::string::npos)
      << left.out << left.err;
  EXPECT_TRUE(d.has("git/db", "keptdep"));
  platform::kill(*sleeper);
  ASSERT_TRUE(platform::wait(*sleeper));

  auto collected = d.h->zelko({"gc"});
  EXPECT_EQ(collected.code, 0) << collected.err;
  EXPECT_NE(collected.out.find("Cargo: Removed "), std::string::npos) << collected.out << collected.err;
  EXPECT_FALSE(d.has("git/db", "keptdep"));
  EXPECT_NE(platform::read_file(d.h->home / "cache/gc-log.jsonl").value_or("").find("Removed "), std::string::npos);
}

}  // namespace
