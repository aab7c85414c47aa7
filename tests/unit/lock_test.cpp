#include "util/lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

bool is_busy_exclusive(const fs::path& path) {
  auto attempt = util::try_lock_exclusive(path);
  return attempt && std::holds_alternative<util::Busy>(*attempt);
}

// A child process that takes the lock and holds it until killed; returns once it holds it.
pid_t hold_in_child(const fs::path& path, bool exclusive) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = exclusive ? util::lock_exclusive(path) : util::lock_shared(path);
    if (!lock) ::_exit(3);
    char c = 'x';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return pid;
}

void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Lock, CreatesMissingDirectoriesAndKeepsContent) {
  TempDir dir;
  auto path = dir / "a/b/c.lock";
  {
    auto lock = util::lock_exclusive(path);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->held());
  }
  std::ofstream(path) << "content";
  {
    auto lock = util::lock_shared(path);
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(*platform::read_file(path), "content");
  EXPECT_TRUE(fs::exists(path));
}

TEST(Lock, SharedHoldersCoexistAndExcludeAnExclusiveTaker) {
  TempDir dir;
  auto path = dir / "s.lock";
  pid_t first = hold_in_child(path, false);
  pid_t second = hold_in_child(path, false);
  EXPECT_TRUE(is_busy_exclusive(path));
  kill_child(first);
  EXPECT_TRUE(is_busy_exclusive(path));
  kill_child(second);  // the dead holder's lock goes with it
  EXPECT_FALSE(is_busy_exclusive(path));
}

TEST(Lock, ExclusiveHolderMakesSharedTakerWait) {
  TempDir dir;
  auto path = dir / "x.lock";
  pid_t holder = hold_in_child(path, true);
  auto attempt = util::try_lock_shared(path);
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(std::holds_alternative<util::Busy>(*attempt));
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill_child(holder);
  });
  auto lock = util::lock_shared(path);  // waits until the holder dies
  killer.join();
  EXPECT_TRUE(lock && lock->held());
}

// The caller is told once, and only when it has to wait, before the wait:
// the holder goes only after the caller was told.
TEST(Lock, LockOrWaitTellsBeforeWaitingOnly) {
  TempDir dir;
  auto path = dir / "w.lock";
  int told = 0;
  {
    auto free = util::lock_or_wait(path, platform::LockMode::Exclusive, [&] { ++told; });
    ASSERT_TRUE(free && free->held());
  }
  EXPECT_EQ(told, 0);

  pid_t holder = hold_in_child(path, true);
  std::thread killer;
  auto lock = util::lock_or_wait(path, platform::LockMode::Shared, [&] {
    ++told;
    killer = std::thread([&] { kill_child(holder); });
  });
  if (killer.joinable()) killer.join();
  EXPECT_TRUE(lock && lock->held());
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(util::lock_or_wait(dir.path(), platform::LockMode::Exclusive, [&] { ++told; }));
  EXPECT_EQ(told, 1) << "an error is not a wait";
}

TEST(Lock, ExclusiveWithinOneProcessToo) {
  TempDir dir;
  auto path = dir / "t.lock";
  auto lock = util::lock_exclusive(path);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(is_busy_exclusive(path));
  lock->release();
  EXPECT_FALSE(is_busy_exclusive(path));
}

TEST(Lock, DirectoryPathFailsAtOnceInEveryForm) {
  TempDir dir;
  EXPECT_FALSE(util::lock_exclusive(dir.path()));
  EXPECT_FALSE(util::lock_shared(dir.path()));
  EXPECT_FALSE(util::try_lock_exclusive(dir.path()));
}

TEST(Lock, HandedToAChildStaysHeldUntilTheChildExits) {
  TempDir dir;
  auto path = dir / "h.lock";
  auto lock = util::lock_exclusive(path);
  ASSERT_TRUE(lock);
  platform::Command sleeper("sleep", {"30"});
  auto child = util::pass_lock_to_child(sleeper, *lock);
  ASSERT_TRUE(child) << child.error().message;
  lock->release();
  EXPECT_TRUE(is_busy_exclusive(path));
  platform::kill(*child);
  ASSERT_TRUE(platform::wait(*child));
  EXPECT_FALSE(is_busy_exclusive(path));
}

TEST(Lock, FailedHandOverSaysSoAndFailedStartIsTheStartsError) {
  TempDir dir;
  auto lock = util::lock_exclusive(dir / "f.lock");
  ASSERT_TRUE(lock);
  auto missing = util::pass_lock_to_child(platform::Command((dir / "no-such-program").string()), *lock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(lock->held());

  // A released lock has nothing to hand over: the command does not run.
  util::LockFile released;
  platform::Command marker("sh", {"-c", ": > ran"});
  marker.cwd = dir.path();
  auto child = util::pass_lock_to_child(marker, released);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message.rfind("cannot give the process it started the lock: ", 0), 0u)
      << child.error().message;
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

}  // namespace
