#pragma once
// Lock files: an exclusive or shared lock held by an open file, released when
// the last descriptor on it closes (also when the holder dies).

#include <filesystem>
#include <functional>
#include <utility>
#include <variant>

#include "platform/lock.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace util {

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }
  int native_handle() const { return fd_.get(); }
  void release();

 private:
  platform::UniqueFd fd_;
};

struct Busy {};
using TryLockResult = std::variant<LockFile, Busy>;

IoResult<LockFile> lock_exclusive(const std::filesystem::path& path);
IoResult<TryLockResult> try_lock_exclusive(const std::filesystem::path& path);
IoResult<LockFile> lock_shared(const std::filesystem::path& path);
IoResult<TryLockResult> try_lock_shared(const std::filesystem::path& path);
// One attempt on a file that must exist already (a record that is its own
// lock): neither the file nor its directory is created.
IoResult<TryLockResult> try_lock_existing(const std::filesystem::path& path, platform::LockMode mode);

// Takes the lock, waiting while another process holds it; `before_waiting` is
// called once, before the wait, so that the caller can say why it stops.
IoResult<LockFile> lock_or_wait(const std::filesystem::path& path, platform::LockMode mode,
                                const std::function<void()>& before_waiting);

// Starts the command with its own copy of the lock, so the lock stays held
// while either this process keeps `lock` or the child runs.
Result<platform::Child> pass_lock_to_child(platform::Command command, const LockFile& lock);

}  // namespace util
