#pragma once
// BLAKE3 digests as 64 lower-case hex digits.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

std::string blake3_hex(std::string_view bytes);
IoResult<std::string> file_blake3_hex(const std::filesystem::path& path);

}  // namespace util
