#include "util/blake3.hpp"

#include <blake3.h>

#include "platform/file_io.hpp"
#include "platform/mapped_file.hpp"
#include "util/hex.hpp"

namespace util {

namespace {

std::string finish_hex(blake3_hasher& hasher) {
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), BLAKE3_OUT_LEN));
}

}  // namespace

IoResult<std::string> file_blake3_hex(const std::filesystem::path& path) {
  // The hasher runs its widest vector code over large inputs at once: a
  // mapped file is one input and no copy. What cannot be mapped (an empty
  // file, a pipe) and a path that cannot be opened go through the reader,
  // which also gives the error.
  if (auto mapped = platform::MappedFile::open(path)) return blake3_hex(mapped->bytes());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto read = platform::read_file_blocks(
      path, 262144, [&](std::string_view block) { blake3_hasher_update(&hasher, block.data(), block.size()); });
  if (!read) return tl::unexpected(read.error());
  return finish_hex(hasher);
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish_hex(hasher);
}

}  // namespace util
