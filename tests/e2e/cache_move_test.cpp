// `zelko cache move` with real builds: by rename within the test directory
// and by copy into /dev/shm and into a mounted disk (other devices), with
// other processes of the program waiting for it, and killed at varied
// instants.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;

// A place on another device than the test directory, removed at the end.
class ShmDir {
 public:
  ShmDir() {
    std::string templ = "/dev/shm/zelko-move-XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool other_device(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::unique_ptr<Home> built_home() {
  auto h = linked_sys_home();
  if (!h) return nullptr;
  write_files(h->ws, {{"Cargo.toml", lib_manifest("moved")}, {"src/lib.rs", "pub fn f() -> u32 { 7 }\n"}});
  auto build = h->zelko({"build"});
  EXPECT_EQ(build.code, 0) << build.err;
  EXPECT_NE(build.err.find("Compiling moved"), std::string::npos) << build.err;
  return h;
}

// Where the cache is now, as the record says.
fs::path cache_place(const Home& h) {
  auto text = platform::read_file(h.home / "cache.json");
  if (!text) return h.home / "cache";
  auto at = text->find("\"dir\": \"");
  return text->substr(at + 8, text->find('"', at + 8) - at - 8);
}

fs::path build_dir_under(const Home& h, const fs::path& cache) { return cache / "builds" / h.managed_dir().filename(); }

// The next build compiles nothing: the build directory came along whole.
void expect_noop_build(const Home& h) {
  auto build = h.zelko({"build"});
  EXPECT_EQ(build.code, 0) << build.err;
  EXPECT_EQ(build.err.find("Compiling"), std::string::npos) << build.err;
}

platform::Child spawn_zelko(const Home& h, std::vector<std::string> args, bool pipe_err) {
  auto command = h.command(zelko_exe(), std::move(args), h.ws);
  command.in.kind = platform::Stdio::Null;
  command.out.kind = platform::Stdio::Null;
  command.err.kind = pipe_err ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto child = platform::spawn(without_outside_zelko_env(command));
  EXPECT_TRUE(child);
  return std::move(*child);
}

// Reads the child's standard error until `text` has appeared.
std::string read_until(int fd, const std::string& text) {
  std::string seen;
  char buffer[512];
  while (seen.find(text) == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

void wait_for_file(const fs::path& path) {
  for (int i = 0; i < 200'000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// One process holding `lock` with flock(1) until it is killed.
platform::Command lock_holder(const Home& h, const fs::path& lock, const std::string& mode) {
  auto command =
      h.command("sh", {"-c", "exec 9>>\"$0\" && flock " + mode + " 9 && exec sleep 60", lock.string()}, h.ws);
  command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
  return command;
}

// Small files to make a copy take a while.
void add_filler(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    fs::path sub = dir / std::to_string(i % 40);
    if (i < 40) fs::create_directories(sub);
    std::ofstream(sub / std::to_string(i)) << i;
  }
}

TEST(CacheMove, RenameAndCopyKeepLinksTimesAndBuilds) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ShmDir shm;
  ASSERT_TRUE(other_device(h->work.path(), shm.path()));
  const fs::path old_cache = h->home / "cache";
  const fs::path build = build_dir_under(*h, old_cache);
  // Cargo's own hard links (the rlib beside its copy in deps/), a link into
  // the cache and one out of it, an old modification time.
  const fs::path rlib = build / "debug/libmoved.rlib";
  ASSERT_GE(stat_of(rlib).st_nlink, 2u);
  fs::path twin;
  for (const auto& entry : fs::directory_iterator(build / "debug/deps"))
    if (entry.path().extension() == ".rlib") twin = fs::relative(entry.path(), old_cache);
  ASSERT_FALSE(twin.empty());
  fs::create_symlink(rlib, old_cache / "link-in");
  fs::create_symlink("/etc/hostname", old_cache / "link-out");
  fs::create_directories(old_cache / "kept");
  std::ofstream(old_cache / "kept/old") << "old";
  ASSERT_EQ(::system(("touch -d '2020-02-02 02:02:02.123456789' '" + (old_cache / "kept/old").string() + "' '" +
                      (old_cache / "kept").string() + "'")
                         .c_str()),
            0);
  const auto old_time = stat_of(old_cache / "kept/old").st_mtim;

  auto check_at = [&](const fs::path& cache) {
    SCOPED_TRACE(cache.string());
    EXPECT_EQ(cache_place(*h), cache);
    EXPECT_EQ(stat_of(cache / fs::relative(rlib, old_cache)).st_ino, stat_of(cache / twin).st_ino)
        << "the hard-linked pair is one file";
    EXPECT_EQ(fs::read_symlink(cache / "link-in"), cache / fs::relative(rlib, old_cache));
    EXPECT_EQ(fs::read_symlink(cache / "link-out"), "/etc/hostname");
    for (const char* name : {"kept/old", "kept"}) {
      auto time = stat_of(cache / name).st_mtim;
      EXPECT_EQ(time.tv_sec, old_time.tv_sec) << name;
      EXPECT_EQ(time.tv_nsec, old_time.tv_nsec) << name;
    }
    EXPECT_FALSE(fs::exists(h->home / "cache-move.json"));
    expect_noop_build(*h);
  };

  const fs::path renamed = h->work / "moved-cache";
  auto move = h->zelko({"cache", "move", renamed.string()});
  ASSERT_EQ(move.code, 0) << move.err;
  EXPECT_NE(move.err.find("Moved Zelkorin's cache from " + old_cache.string() + " to " + renamed.string()),
            std::string::npos)
      << move.err;
  EXPECT_FALSE(fs::exists(old_cache));
  check_at(renamed);

  const fs::path copied = shm.path() / "cache";
  move = h->zelko({"cache", "move", copied.string(), "--format", "json"});
  ASSERT_EQ(move.code, 0) << move.err;
  EXPECT_NE(move.out.find("\"how\": \"copied\""), std::string::npos) << move.out;
  EXPECT_FALSE(fs::exists(renamed));
  check_at(copied);

  move = h->zelko({"cache", "move", old_cache.string()});
  ASSERT_EQ(move.code, 0) << move.err;
  EXPECT_FALSE(fs::exists(h->home / "cache.json"));
  EXPECT_FALSE(fs::exists(copied));
  check_at(old_cache);
}

// A disk mounted at an empty directory, the most natural place for a cache:
// the move fills it where it is, and moving on leaves it mounted and empty.
TEST(CacheMove, IntoAnEmptyMountedDisk) {
  TmpfsMount disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (it takes root): " << disk.error();
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path home_cache = h->home / "cache";
  auto move = h->zelko({"cache", "move", disk.path().string()});
  ASSERT_EQ(move.code, 0) << move.err;
  EXPECT_NE(move.err.find("Moved Zelkorin's cache from " + home_cache.string() + " to " + disk.path().string() + ": "),
            std::string::npos)
      << move.err;
  EXPECT_FALSE(fs::exists(h->home / "cache-move.json"));
  EXPECT_EQ(cache_place(*h), disk.path());
  expect_noop_build(*h);

  move = h->zelko({"cache", "move", home_cache.string()});
  ASSERT_EQ(move.code, 0) << move.err;
  EXPECT_TRUE(fs::is_directory(disk.path()));
  EXPECT_TRUE(fs::is_empty(disk.path()));
  EXPECT_FALSE(fs::exists(h->home / "cache-move.json"));
  expect_noop_build(*h);
}

// A move waits for the processes that use the cache, naming them; one that
// starts while the move runs says once that it waits, then uses the cache
// at its new place.
TEST(CacheMove, WaitsForUsersAndIsWaitedFor) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ShmDir shm;
  add_filler(build_dir_under(*h, h->home / "cache") / "filler", 3000);
  auto holder = platform::spawn(lock_holder(*h, h->home / "cache.lock", "-s"));
  ASSERT_TRUE(holder);
  for (int i = 0; i < 1000; ++i) {
    auto attempt = run(h->command("flock", {"-n", (h->home / "cache.lock").string(), "true"}, h->ws));
    if (attempt.code != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const fs::path target = shm.path() / "cache";
  auto mover = spawn_zelko(*h, {"cache", "move", target.string()}, true);
  std::string mover_err = read_until(mover.stderr_fd.get(), "to finish");
  EXPECT_NE(mover_err.find("NOTE waiting for the Zelkorin commands using the cache to finish"), std::string::npos)
      << mover_err;
  EXPECT_FALSE(fs::exists(h->home / "cache-move.json")) << "nothing changes while it waits";
  platform::kill(*holder);
  (void)platform::wait(*holder);

  // Caught inside its move, the mover is stopped while a build starts.
  wait_for_file(h->home / "cache-move.json");
  ASSERT_EQ(::kill(mover.pid, SIGSTOP), 0);
  auto builder = spawn_zelko(*h, {"build"}, true);
  std::string build_err = read_until(builder.stderr_fd.get(), "finish moving");
  ASSERT_EQ(::kill(mover.pid, SIGCONT), 0);
  auto moved = platform::wait_with_output(mover);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status.shell_code(), 0) << mover_err << moved->err;
  auto built = platform::wait_with_output(builder);
  ASSERT_TRUE(built);
  build_err += built->err;
  EXPECT_EQ(built->status.shell_code(), 0) << build_err;
  const std::string note = "NOTE waiting for Zelkorin's cache to finish moving";
  EXPECT_NE(build_err.find(note), std::string::npos) << build_err;
  EXPECT_EQ(build_err.find(note), build_err.rfind(note)) << "once";
  EXPECT_EQ(build_err.find("Compiling"), std::string::npos) << build_err;
  EXPECT_EQ(cache_place(*h), target);
  EXPECT_FALSE(fs::exists(h->home / "cache"));
}

// Refusals leave no journal behind, and change nothing.
TEST(CacheMove, RefusesBeforeAnyJournal) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path cache = h->home / "cache";
  const fs::path build = build_dir_under(*h, cache);
  fs::create_directories(h->work / "full");
  std::ofstream(h->work / "full/x") << "x";
  // A Cargo building: its lock three levels down, held.
  const fs::path cargo_lock = build / "x86_64-unknown-linux-gnu/debug/.cargo-lock";
  fs::create_directories(cargo_lock.parent_path());
  std::ofstream(cargo_lock) << "";
  auto holder = platform::spawn(lock_holder(*h, cargo_lock, "-x"));
  ASSERT_TRUE(holder);
  for (int i = 0; i < 1000; ++i) {
    if (run(h->command("flock", {"-n", cargo_lock.string(), "true"}, h->ws)).code != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Watches for a journal while the refusals run.
  std::atomic<bool> done = false, journal_seen = false;
  std::thread watcher([&] {
    while (!done) {
      if (fs::exists(h->home / "cache-move.json")) journal_seen = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  struct Case {
    fs::path target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {cache / "inside", (cache / "inside").string() + " is inside Zelkorin's cache (" + cache.string() + ")"},
      {h->work / "full", (h->work / "full").string() +
                             " is not empty: Zelkorin's cache moves to a directory that does not exist or is empty"},
      {h->work / "fresh", "a Cargo is building in " + build.string() + "; Zelkorin's cache moves when it has finished"},
  };
  for (const auto& c : cases) {
    auto move = h->zelko({"cache", "move", c.target.string()});
    EXPECT_EQ(move.code, 2);
    EXPECT_NE(move.err.find("FAIL " + c.message), std::string::npos) << move.err;
  }
  platform::kill(*holder);
  (void)platform::wait(*holder);
  // Not enough room on the other device: a sparse file larger than its free
  // space (the cache counts files by their size).
  ShmDir shm;
  const auto free = fs::space(shm.path()).available;
  { std::ofstream(build / "sparse") << ""; }
  fs::resize_file(build / "sparse", free + (std::uint64_t{1} << 30));
  auto move = h->zelko({"cache", "move", (shm.path() / "cache").string()});
  EXPECT_EQ(move.code, 2);
  EXPECT_NE(move.err.find("FAIL Zelkorin's cache takes "), std::string::npos) << move.err;
  EXPECT_NE(move.err.find(", and " + shm.path().string() + " has "), std::string::npos) << move.err;
  EXPECT_FALSE(fs::exists(shm.path() / "cache"));
  fs::remove(build / "sparse");
  done = true;
  watcher.join();
  EXPECT_FALSE(journal_seen);
  EXPECT_FALSE(fs::exists(h->home / "cache.json"));
  EXPECT_FALSE(fs::exists(h->work / "fresh"));
  expect_noop_build(*h);
}

// `kill -9` of a move, and of the recovery that follows it, at instants
// from a fixed list: each next command finds the whole cache at one place,
// the record agreeing, no journal, and builds nothing.
TEST(CacheMove, KilledMovesAndRecoveriesLeaveOneWholeCache) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ShmDir shm;
  const fs::path home_cache = h->home / "cache";
  add_filler(build_dir_under(*h, home_cache) / "filler", 3000);
  struct Step {
    bool copy;
    int kill_after_ms;
    bool waiter;                 // a build started before the kill
    int kill_recovery_after_ms;  // < 0: no recovery killed
  };
  const std::vector<Step> steps = {
      {false, 0, false, -1}, {false, 4, true, -1},   {false, 8, false, -1},  {false, 15, true, -1},
      {true, 5, false, -1},  {true, 20, true, -1},   {true, 40, false, 5},   {true, 70, false, 15},
      {true, 110, true, -1}, {true, 160, false, 30}, {true, 250, false, -1}, {true, 400, true, -1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const fs::path away = step.copy ? shm.path() / "cache" : h->work / "moved-cache";
    const fs::path from = cache_place(*h);
    const fs::path to = from == home_cache ? away : home_cache;
    auto mover = spawn_zelko(*h, {"cache", "move", to.string()}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(step.kill_after_ms));
    std::optional<platform::Child> waiter;
    if (step.waiter) waiter = spawn_zelko(*h, {"build"}, false);
    ::kill(mover.pid, SIGKILL);
    (void)platform::wait(mover);
    if (waiter) {
      auto status = platform::wait(*waiter);
      EXPECT_TRUE(status && status->shell_code() == 0);
    }
    if (step.kill_recovery_after_ms >= 0 && fs::exists(h->home / "cache-move.json")) {
      auto recovery = spawn_zelko(*h, {"build"}, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(step.kill_recovery_after_ms));
      ::kill(recovery.pid, SIGKILL);
      (void)platform::wait(recovery);
    }
    expect_noop_build(*h);
    const fs::path now = cache_place(*h);
    EXPECT_TRUE(now == from || now == to) << now;
    const fs::path other = now == from ? to : from;
    EXPECT_FALSE(fs::exists(other)) << other;
    EXPECT_TRUE(fs::exists(build_dir_under(*h, now) / "filler/39/2999"));
    EXPECT_FALSE(fs::exists(h->home / "cache-move.json"));
  }
}

}  // namespace
