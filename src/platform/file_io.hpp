#pragma once
// Files read and written straight through their descriptors, without the
// C library's buffering: unpacking streams large archives and writes
// thousands of files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace platform {

namespace fs = std::filesystem;

class MappedFile;
class NewFile;
struct CopyRoute;
enum class CopySide;

// A file opened for reading.
class InputFile {
 public:
  static util::IoResult<InputFile> open(const fs::path& path);

  // Tells the system the file is read once from start to end.
  void advise_sequential();

  // Reads up to `size` bytes; 0 at the end of the file.
  util::IoResult<std::size_t> read(void* data, std::size_t size);

 private:
  friend class MappedFile;
  friend util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to);
  friend util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to, CopyRoute& route,
                                                          std::uint64_t size, CopySide* failed_on);
  explicit InputFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// A regular file created by the caller that did not exist before.
class NewFile {
 public:
  // Creates `path`, failing with "file exists" when anything (a link too) is
  // there already. `exec_bits` are the execute bits (mode & 0111) to give the
  // file, filtered by the process's umask; platforms without them ignore it.
  static util::IoResult<NewFile> create(const fs::path& path, std::uint32_t exec_bits);

  // Writes all of `data`.
  util::IoResult<void> write_all(const void* data, std::size_t size);

  // Gives the file the permission bits `mode` (mode & 07777), whatever the
  // umask; platforms without them ignore it.
  util::IoResult<void> set_permissions(std::uint32_t mode);
  // Takes away the permission bits outside `allowed` (mode & 07777) and
  // keeps the others; platforms without them ignore it.
  util::IoResult<void> restrict_permissions(std::uint32_t allowed);

  // Sets the last-write time to `unix_seconds` after the epoch; the access
  // time is left as it is.
  util::IoResult<void> set_modified(std::int64_t unix_seconds);
  // The same to the nanosecond.
  util::IoResult<void> set_modified_ns(std::uint64_t unix_ns);

  // Makes the written bytes reach the disk.
  util::IoResult<void> flush();

  util::IoResult<void> close();

 private:
  friend util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to);
  friend util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to, CopyRoute& route,
                                                          std::uint64_t size, CopySide* failed_on);
  explicit NewFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Copies the whole of `from` (from its start, whatever has been read of it)
// into the empty `to` and gives the number of bytes copied. The bytes stay in
// the kernel: the file system shares the blocks where it can clone them, else
// the kernel copies them, and only where neither is possible do they pass
// through a buffer here.
util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to);

// The ways of copying that the files of one volume into another have been
// found to lack: once a clone or a kernel copy is refused for one file of the
// pair, the files after it go straight to the way that works.
struct CopyRoute {
  bool clone = true;
  bool kernel_copy = true;
};

// Which file a failed copy could not go on with: reading the source, or
// writing the copy (a full or read-only volume, a quota).
enum class CopySide { Source, Target };

// The same, for one of many files copied between the same two volumes:
// `route` learns from this copy and spares the next one what failed.
// `size` is the file's length when it was looked at: a read that stops
// short at or past it is the end, without a read to find it. A failure sets
// `failed_on`, when given, so that the message names the file that failed.
util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to, CopyRoute& route,
                                                 std::uint64_t size, CopySide* failed_on = nullptr);

// What opening a file for output keeps of the bytes already in it.
enum class OutputMode { Truncate, Append };

// Opens a file for writing, created when missing. The descriptor is
// close-on-exec: a child gets it only when it is handed on.
util::IoResult<UniqueFd> open_output(const fs::path& path, OutputMode mode);

// Reads a file in one pass with one buffer of `block_size` bytes, handing each block to `feed`.
util::IoResult<void> read_file_blocks(const fs::path& path, std::size_t block_size,
                                      const std::function<void(std::string_view)>& feed);

// Reads a whole file.
util::IoResult<std::string> read_file(const fs::path& path);

// Appends to a file, created when missing (never through a link).
util::IoResult<void> append_file(const fs::path& path, std::string_view bytes);

// Cuts an existing file (never through a link) back to its first `keep`
// bytes, appends `tail` and makes the result reach the disk. The bytes kept
// are never written again: an interruption at any instant leaves them whole.
util::IoResult<void> cut_and_append(const fs::path& path, std::uint64_t keep, std::string_view tail);

}  // namespace platform
