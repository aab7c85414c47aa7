#include "util/blake3.hpp"

#include <blake3.h>

#include "platform/file_io.hpp"
#include "util/hex.hpp"

namespace util {

IoResult<std::string> file_blake3_hex(const std::filesystem::path& path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto read = platform::read_file_blocks(path, 262144, [&](std::string_view block) {
    blake3_hasher_update(&hasher, block.data(), block.size());
  });
  if (!read) return tl::unexpected(read.error());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), BLAKE3_OUT_LEN));
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), BLAKE3_OUT_LEN));
}

}  // namespace util
