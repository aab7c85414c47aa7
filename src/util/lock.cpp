/*
 * Takes lock files through the platform layer, either in one attempt that reports Busy or by
 * polling until the lock is free. Each attempt opens the file and tries the lock. Every path
 * except try_lock_existing creates the parent directory first. The returned LockFile owns the
 * descriptor, so the lock lasts until it is released, and pass_lock_to_child lends that descriptor
 * to a spawned process.
 */
#include "util/lock.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/lock.hpp"
#include "util/files.hpp"

namespace util {
namespace {

// A waiter retries at this interval, so a lock that is freed is taken within about 10 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// One attempt: open the file and lock it, or report that it is busy.
IoResult<TryLockResult> lock_opened(IoResult<platform::UniqueFd> fd, platform::LockMode mode) {
  // A failure to open the file is passed on as the error; Busy is kept for a lock that someone
  // else holds.
  if (!fd) return tl::unexpected(fd.error());
  auto locked = platform::try_lock(fd->get(), mode);
  if (!locked) return tl::unexpected(locked.error());
  if (*locked == platform::LockAttempt::Busy) return TryLockResult(Busy{});
  // On success the descriptor moves into the LockFile; on Busy it is dropped along with fd.
  return TryLockResult(LockFile(std::move(*fd)));
}

IoResult<TryLockResult> attempt(const std::filesystem::path& path, platform::LockMode mode) {
  return lock_opened(platform::open_lock_file(path), mode);
}

IoResult<void> ensure_parent(const std::filesystem::path& path) {
  // A bare file name has no parent, so there is no directory to make.
  if (path.has_parent_path()) return ensure_dir(path.parent_path());
  return {};
}

IoResult<TryLockResult> try_take(const std::filesystem::path& path, platform::LockMode mode) {
  if (auto made = ensure_parent(path); !made) return tl::unexpected(made.error());
  return attempt(path, mode);
}

IoResult<LockFile> take_waiting(const std::filesystem::path& path, platform::LockMode mode) {
  if (auto made = ensure_parent(path); !made) return tl::unexpected(made.error());
  // There is no time limit: the loop ends only when the lock is taken or an attempt fails.
  for (;;) {
    auto result = attempt(path, mode);
    if (!result) return tl::unexpected(result.error());
    if (auto* lock = std::get_if<LockFile>(&*result)) return std::move(*lock);
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// Resetting the descriptor gives up this process's hold; held() is then false.
void LockFile::release() { fd_.reset(); }

IoResult<LockFile> lock_exclusive(const std::filesystem::path& path) {
  return take_waiting(path, platform::LockMode::Exclusive);
}

IoResult<TryLockResult> try_lock_exclusive(const std::filesystem::path& path) {
  return try_take(path, platform::LockMode::Exclusive);
}

IoResult<LockFile> lock_shared(const std::filesystem::path& path) {
  return take_waiting(path, platform::LockMode::Shared);
}

IoResult<TryLockResult> try_lock_shared(const std::filesystem::path& path) {
  return try_take(path, platform::LockMode::Shared);
}

IoResult<TryLockResult> try_lock_existing(const std::filesystem::path& path, platform::LockMode mode) {
  return lock_opened(platform::open_existing_for_lock(path), mode);
}

IoResult<LockFile> lock_or_wait(const std::filesystem::path& path, platform::LockMode mode,
                                const std::function<void()>& before_waiting) {
  // One try first, so that before_waiting runs only when the lock is actually busy.
  auto tried = try_take(path, mode);
  if (!tried) return tl::unexpected(tried.error());
  if (auto* lock = std::get_if<LockFile>(&*tried)) return std::move(*lock);
  if (before_waiting) before_waiting();
  return take_waiting(path, mode);
}

Result<platform::Child> pass_lock_to_child(platform::Command command, const LockFile& lock) {
  // The child keeps a descriptor of the same open file, and with it the lock.
  // A lock no longer held has no descriptor to give: nothing is started.
  if (!lock.held())
    return fail(fmt::format("cannot give the process it started the lock: {}",
                            error_text(std::make_error_code(std::errc::bad_file_descriptor))));
  command.inherit_fds.push_back(lock.native_handle());
  auto child = platform::spawn(command);
  // A start that fails is the start's own error, not the lock's.
  if (!child) return fail(error_text(child.error()));
  return std::move(*child);
}

}  // namespace util
