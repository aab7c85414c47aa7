#pragma once
// SHA-256, whole and incremental, and the short digest built on it.

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// Incremental SHA-256, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view bytes);
  // 64 lower-case hex digits.
  std::string finish();

 private:
  void* ctx_;
};

// Incremental short digest: each part fed as its 64-bit little-endian length
// and its bytes, so the split between parts changes the result.
class ShortDigest {
 public:
  ShortDigest& part(std::string_view bytes);
  // The first 32 hex characters of the SHA-256.
  std::string finish();

 private:
  Sha256 sha_;
};

std::string short_digest(std::initializer_list<std::string_view> parts);
std::string short_digest(std::span<const std::string> parts);

std::string sha256_hex(std::string_view bytes);
IoResult<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace util
