#include "util/sha256.hpp"

// The one-shot SHA-256 functions, unlike the EVP interface, need no library
// context: the EVP interface's first use reads openssl.cnf and loads the
// default provider, several milliseconds on paths (a memo key) that hash a
// few bytes. They are deprecated in favour of EVP, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "platform/file_io.hpp"
#include "util/hex.hpp"

namespace util {

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

Sha256& Sha256::update(std::string_view bytes) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), bytes.data(), bytes.size());
  return *this;
}

std::string Sha256::finish() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_Final(out, static_cast<SHA256_CTX*>(ctx_));
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

ShortDigest& ShortDigest::part(std::string_view bytes) {
  char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>(static_cast<std::uint64_t>(bytes.size()) >> (8 * i));
  sha_.update(std::string_view(length, 8)).update(bytes);
  return *this;
}

std::string ShortDigest::finish() { return sha_.finish().substr(0, 32); }

std::string short_digest(std::initializer_list<std::string_view> parts) {
  ShortDigest digest;
  for (auto part : parts) digest.part(part);
  return digest.finish();
}

std::string short_digest(std::span<const std::string> parts) {
  ShortDigest digest;
  for (const auto& part : parts) digest.part(part);
  return digest.finish();
}

std::string sha256_hex(std::string_view bytes) { return Sha256().update(bytes).finish(); }

IoResult<std::string> file_sha256_hex(const std::filesystem::path& path) {
  Sha256 sha;
  auto read = platform::read_file_blocks(path, 65536, [&](std::string_view block) { sha.update(block); });
  if (!read) return tl::unexpected(read.error());
  return sha.finish();
}

}  // namespace util
