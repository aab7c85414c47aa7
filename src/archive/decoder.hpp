#pragma once
// The compressed tar stream turned into tar data, one block at a time: xz
// for toolchain components, gzip for our own releases.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "archive/archive.hpp"
#include "platform/file_io.hpp"
#include "util/error.hpp"

namespace archive {

// The compressed file is read through one buffer of this size.
constexpr std::size_t kReadBuffer = 262144;

// The compressed archive, read through one buffer.
class InputFile {
 public:
  static util::IoResult<std::unique_ptr<InputFile>> open(const fs::path& path) {
    auto file = platform::InputFile::open(path);
    if (!file) return util::io_fail(file.error());
    return std::unique_ptr<InputFile>(new InputFile(std::move(*file)));
  }

  // Reads the next block into data(); 0 at the end of the file.
  util::IoResult<std::size_t> read() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      auto n = file_.read(buffer_.data() + filled, buffer_.size() - filled);
      if (!n) return util::io_fail(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    return filled;
  }
  const std::uint8_t* data() const { return buffer_.data(); }

 private:
  explicit InputFile(platform::InputFile file) : file_(std::move(file)), buffer_(kReadBuffer) {}
  platform::InputFile file_;
  std::vector<std::uint8_t> buffer_;
};

// Turns the compressed file into tar data, one block at a time.
class Decoder {
 public:
  explicit Decoder(InputFile& input) : input_(input) {}
  virtual ~Decoder() = default;

  // Fills `out` with the next decoded bytes and returns how many; 0 once the
  // compressed stream has ended and its integrity check was verified.
  virtual util::Result<std::size_t> fill(std::span<std::uint8_t> out) = 0;

 protected:
  InputFile& input_;
  bool input_done_ = false;
  bool finished_ = false;
};

// The decoder for `compression`, started on `input`.
util::Result<std::unique_ptr<Decoder>> start_decoder(InputFile& input, Compression compression);

}  // namespace archive
