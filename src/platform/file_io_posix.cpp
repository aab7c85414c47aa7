#include "platform/file_io.hpp"

#include "platform/fs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>

namespace platform {

util::IoResult<InputFile> InputFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::io_fail();
  return InputFile(fd);
}

void InputFile::advise_sequential() { ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

util::IoResult<std::size_t> InputFile::read(void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::io_fail();
  }
}

util::IoResult<NewFile> NewFile::create(const fs::path& path, std::uint32_t exec_bits) {
  // O_EXCL also refuses a dangling symbolic link, so nothing is written through one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(0666 | (exec_bits & 0111)));
  if (fd < 0) return util::io_fail();
  return NewFile(fd);
}

util::IoResult<void> NewFile::write_all(const void* data, std::size_t size) {
  return platform::write_all(fd_.get(), std::string_view(static_cast<const char*>(data), size));
}

util::IoResult<void> NewFile::set_permissions(std::uint32_t mode) {
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> NewFile::restrict_permissions(std::uint32_t allowed) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return util::io_fail();
  const mode_t kept = st.st_mode & static_cast<mode_t>(allowed & 07777) & 07777;
  if (kept == (st.st_mode & 07777)) return {};
  if (::fchmod(fd_.get(), kept) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> NewFile::set_modified(std::int64_t unix_seconds) {
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  if (::futimens(fd_.get(), times) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> NewFile::set_modified_ns(std::uint64_t unix_ns) {
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_ns / 1'000'000'000u);
  times[1].tv_nsec = static_cast<long>(unix_ns % 1'000'000'000u);
  if (::futimens(fd_.get(), times) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> NewFile::flush() { return flush_fd(fd_.get()); }

util::IoResult<void> NewFile::close() {
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return util::io_fail();
  return {};
}

namespace {

// The errors by which copy_file_range says it cannot copy between these two
// files at all (another file system on an older kernel, a file system without
// it, a kernel without it), as opposed to a failure of the copy itself.
bool copy_unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// The errors by which a clone says that these two volumes never share blocks
// (two file systems, or one that cannot clone), whichever file is asked.
bool clone_unsupported(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS;
}

constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// Reads until the end; a short read at or past `known` (the length the caller
// saw) is the end already, without one more read that gives nothing.
util::IoResult<std::uint64_t> copy_through_buffer(int from, int to, std::uint64_t offset, std::uint64_t known,
                                                  CopySide& failed_on) {
  constexpr std::size_t kBlock = 1 << 20;
  // Not zero-filled: only the pages a read fills are touched.
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (;;) {
    ssize_t n = ::pread(from, buffer.get(), kBlock, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_on = CopySide::Source;
      return util::io_fail();
    }
    if (n == 0) return offset;
    if (auto wrote = platform::write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n))); !wrote) {
      failed_on = CopySide::Target;
      return tl::unexpected(wrote.error());
    }
    offset += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < kBlock && offset >= known) return offset;
  }
}

util::IoResult<std::uint64_t> copy_contents(int in, int out, CopyRoute& route, std::uint64_t known,
                                            CopySide& failed_on) {
  if (route.clone) {
    if (::ioctl(out, FICLONE, in) == 0) {
      struct stat st {};
      if (::fstat(out, &st) != 0) {
        failed_on = CopySide::Target;
        return util::io_fail();
      }
      return static_cast<std::uint64_t>(st.st_size);
    }
    if (clone_unsupported(errno)) route.clone = false;
  }
  if (!route.kernel_copy) return copy_through_buffer(in, out, 0, known, failed_on);
  loff_t offset = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, &offset, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return static_cast<std::uint64_t>(offset);
    if (errno == EINTR) continue;
    if (offset == 0 && copy_unsupported(errno)) {
      route.kernel_copy = false;
      return copy_through_buffer(in, out, 0, known, failed_on);
    }
    // The kernel's copy does not say which file failed: when the source
    // still reads where the copy stopped, it was the copy (a full volume).
    const std::error_code copy_error = util::last_os_error();
    char byte = 0;
    if (::pread(in, &byte, 1, offset) < 0) {
      failed_on = CopySide::Source;
      return util::io_fail();
    }
    failed_on = CopySide::Target;
    return util::io_fail(copy_error);
  }
}

}  // namespace

util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to) {
  CopyRoute route;
  CopySide failed_on = CopySide::Source;
  return copy_contents(from.fd_.get(), to.fd_.get(), route, kUnknownSize, failed_on);
}

util::IoResult<std::uint64_t> copy_file_contents(const InputFile& from, NewFile& to, CopyRoute& route,
                                                 std::uint64_t size, CopySide* failed_on) {
  CopySide side = CopySide::Source;
  auto copied = copy_contents(from.fd_.get(), to.fd_.get(), route, size, side);
  if (!copied && failed_on) *failed_on = side;
  return copied;
}

util::IoResult<UniqueFd> open_output(const fs::path& path, OutputMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == OutputMode::Append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return util::io_fail();
  return UniqueFd(fd);
}

util::IoResult<void> read_file_blocks(const fs::path& path, std::size_t block_size,
                                      const std::function<void(std::string_view)>& feed) {
  auto file = InputFile::open(path);
  if (!file) return tl::unexpected(file.error());
  file->advise_sequential();
  std::unique_ptr<char[]> buffer(new char[block_size]);
  for (;;) {
    auto n = file->read(buffer.get(), block_size);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return {};
    feed(std::string_view(buffer.get(), *n));
  }
}

util::IoResult<std::string> read_file(const fs::path& path) {
  std::string data;
  auto read = read_file_blocks(path, 65536, [&](std::string_view block) { data.append(block); });
  if (!read) return tl::unexpected(read.error());
  return data;
}

util::IoResult<void> append_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return util::io_fail();
  UniqueFd owner(fd);
  return platform::write_all(fd, bytes);
}

util::IoResult<void> cut_and_append(const fs::path& path, std::uint64_t keep, std::string_view tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::io_fail();
  UniqueFd owner(fd);
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) return util::io_fail();
  if (!tail.empty())
    if (auto written = platform::write_all(fd, tail); !written) return written;
  if (::fsync(fd) != 0) return util::io_fail();
  return {};
}

}  // namespace platform
