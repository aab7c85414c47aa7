#include "relocate.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"
#include "ui/ui.hpp"
#include "util/lock.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

bool exclusive_is_busy(const fs::path& lock) {
  auto attempt = util::try_lock_exclusive(lock);
  return attempt && std::holds_alternative<util::Busy>(*attempt);
}

TEST(CacheLocation, DefaultRecordedAndInvalid) {
  TempDir home;
  auto loc = relocate::read_cache_location(home.path());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->dir, home / "cache");
  EXPECT_FALSE(loc->from_file);

  std::ofstream(home / "cache.json") << R"({"format": 1, "dir": "/mnt/big/cache"})";
  loc = relocate::read_cache_location(home.path());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->dir, "/mnt/big/cache");
  EXPECT_TRUE(loc->from_file);

  for (const char* bad : {R"({"format": 2, "dir": "/x"})", R"({"format": 1, "dir": "rel"})",
                          R"({"format": 1, "dir": 3})", "{nope"}) {
    std::ofstream(home / "cache.json", std::ios::trunc) << bad;
    auto result = relocate::read_cache_location(home.path());
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, (home / "cache.json").string() +
                                  " does not say where Zelkorin's cache is (`zelko cache move` writes it); "
                                  "without it the cache is " + (home / "cache").string());
  }
}

TEST(OpenCache, HoldsTheLockSharedAndChecksARecordedDirectory) {
  TempDir home;
  auto cache = relocate::open_cache(home.path(), {});
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(cache->dir, home / "cache");
  EXPECT_FALSE(cache->moved);
  EXPECT_TRUE(exclusive_is_busy(home / "cache.lock")) << "the process holds the cache lock shared";
  relocate::release_cache_lock();
  EXPECT_FALSE(exclusive_is_busy(home / "cache.lock"));

  std::ofstream(home / "cache.json") << R"({"format": 1, "dir": ")" << (home / "moved").string() << R"("})";
  auto missing = relocate::open_cache(home.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Zelkorin's cache is at " + (home / "moved").string() +
                                 " (`zelko cache move` put it there), which does not exist: if it is on a disk that "
                                 "is not mounted, mount it; `zelko cache move DIR` starts an empty one in DIR");
  fs::create_directories(home / "moved");
  cache = relocate::open_cache(home.path(), {});
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(cache->dir, home / "moved");
  EXPECT_TRUE(cache->moved);
  relocate::release_cache_lock();
}

TEST(OpenCache, WaitsWithANoteWhileAMoveHoldsTheLock) {
  TempDir home;
  auto mover = util::lock_exclusive(home / "cache.lock");
  ASSERT_TRUE(mover);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    mover->release();  // the fork's copy; the lock stays held by the parent's
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    // The caller prints the note it is handed, as the mains do.
    auto cache = relocate::open_cache(home.path(), ui::print_note);
    ::_exit(cache && exclusive_is_busy(home / "cache.lock") ? 0 : 1);
  }
  ::close(err[1]);
  // The move ends only once the other process says it waits for it.
  const std::string note = "waiting for Zelkorin's cache to finish moving";
  std::string seen;
  char buffer[256];
  while (seen.find(note) == std::string::npos) {
    ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find("NOTE " + note + "\n"), std::string::npos) << seen;
  mover->release();
  seen += testing_support::read_all(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find(note), seen.rfind(note)) << "the note is printed once";
}

}  // namespace
