#pragma once
// A regular file created by the caller that did not exist before, written
// straight through its descriptor (unpacking writes thousands of these).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "util/error.hpp"

namespace platform {

namespace fs = std::filesystem;

class NewFile {
 public:
  // Creates `path`, failing with "file exists" when anything (a link too) is
  // there already. `exec_bits` are the execute bits (mode & 0111) to give the
  // file, filtered by the process's umask; platforms without them ignore it.
  static util::IoResult<NewFile> create(const fs::path& path, std::uint32_t exec_bits);

  NewFile(NewFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of `data`.
  util::IoResult<void> write_all(const void* data, std::size_t size);

  // Sets the last-write time to `unix_seconds` after the epoch; the access
  // time is left as it is.
  util::IoResult<void> set_modified(std::int64_t unix_seconds);

  util::IoResult<void> close();

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
