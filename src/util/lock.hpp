#pragma once
// Lock files: an exclusive or shared lock held by an open file, released when
// the last descriptor on it closes (also when the holder dies).

#include <filesystem>
#include <variant>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace util {

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  bool held() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
};

struct Busy {};
using TryLockResult = std::variant<LockFile, Busy>;

IoResult<LockFile> lock_exclusive(const std::filesystem::path& path);
IoResult<TryLockResult> try_lock_exclusive(const std::filesystem::path& path);
IoResult<LockFile> lock_shared(const std::filesystem::path& path);
IoResult<TryLockResult> try_lock_shared(const std::filesystem::path& path);

// Starts the command with its own copy of the lock, so the lock stays held
// while either this process keeps `lock` or the child runs.
Result<platform::Child> pass_lock_to_child(platform::Command command, const LockFile& lock);

}  // namespace util
