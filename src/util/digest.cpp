#include "util/digest.hpp"

#include <chrono>
#include <cstring>
#include <memory>

#include <blake3.h>
#include <openssl/evp.h>

#include "platform/process.hpp"
#include "platform/random.hpp"
#include "util/records.hpp"
#include "util/texts.hpp"

namespace util {
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
  return *this;
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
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
  auto read = read_file_blocks(path, 65536, [&](std::string_view block) { sha.update(block); });
  if (!read) return tl::unexpected(read.error());
  return sha.finish();
}

IoResult<std::string> file_blake3_hex(const std::filesystem::path& path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto read = read_file_blocks(path, 262144, [&](std::string_view block) {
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

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t len = bytes.size();
  std::size_t whole = len - (len % 8);
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(in[i + k]) << (8 * k);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t k = 0; k < len % 8; ++k) last |= static_cast<std::uint64_t>(in[whole + k]) << (8 * k);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t random_u64() {
  struct Keys {
    std::uint64_t k0 = 0, k1 = 0;
    Keys() {
      std::uint64_t seed[2];
      platform::os_random_bytes(seed, sizeof seed);
      k0 = seed[0];
      k1 = seed[1];
    }
  };
  thread_local Keys keys;
  std::uint64_t k0 = keys.k0++;
  unsigned char message[12];
  std::uint64_t now = now_unix_ns();
  std::uint32_t pid = platform::current_pid();
  for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(now >> (8 * i));
  for (int i = 0; i < 4; ++i) message[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
  return siphash13(k0, keys.k1, std::string_view(reinterpret_cast<const char*>(message), sizeof message));
}

std::string new_ulid() {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::uint64_t ms = now_unix_ns() / 1'000'000;
  std::string id(26, '0');
  for (int i = 0; i < 9; ++i) id[1 + i] = alphabet[(ms >> (5 * (8 - i))) & 31];
  for (int half = 0; half < 2; ++half) {
    std::uint64_t r = random_u64();
    for (int i = 0; i < 8; ++i) id[10 + 8 * half + i] = alphabet[(r >> (5 * i)) & 31];
  }
  return id;
}

}  // namespace util
