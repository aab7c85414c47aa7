#pragma once
// A file's bytes mapped read-only into memory, for reading a large file once
// from start to end without copying it through a buffer.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace platform {

namespace fs = std::filesystem;

class InputFile;

class MappedFile {
 public:
  // Maps the regular file at `path` (links followed). An empty file and
  // anything that is not a regular file (a pipe, a device) are not mapped:
  // the error is "invalid argument", and the caller reads them instead.
  static util::IoResult<MappedFile> open(const fs::path& path);
  // Maps the file already open, so that its bytes are those of the file the
  // caller reads or copies, whatever is renamed over its path meanwhile.
  static util::IoResult<MappedFile> open(const InputFile& file);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  static util::IoResult<MappedFile> map(int fd);
  void unmap();
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
