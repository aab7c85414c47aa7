#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

util::IoResult<MappedFile> MappedFile::open(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before we
  // could see it is not a file to map.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return util::io_fail();
  return map(fd.get());
}

util::IoResult<MappedFile> MappedFile::open(const InputFile& file) { return map(file.fd_.get()); }

util::IoResult<MappedFile> MappedFile::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::io_fail();
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
    return util::io_fail(std::make_error_code(std::errc::invalid_argument));
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return util::io_fail();
  // Read-ahead well beyond the page being touched, and pages dropped behind.
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
