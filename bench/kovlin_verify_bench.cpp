// Verifies one Ed25519 signature with kovlin::verify_signature over and over
// for the given seconds (default 1) and prints the verifications per second,
// as `openssl speed ed25519` reports its own; bench/kovlin.sh compares them.
// The key and signature are made here with OpenSSL, over a 64-byte message
// as openssl speed signs.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kovlin/key.hpp"

namespace {

std::string base64(const unsigned char* bytes, int size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, size)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!gen || EVP_PKEY_keygen_init(gen) != 1 || EVP_PKEY_keygen(gen, &pkey) != 1) return 1;
  unsigned char raw[32];
  std::size_t raw_size = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey, raw, &raw_size);
  const std::string message(64, 'm');
  unsigned char signature[64];
  std::size_t signature_size = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, signature, &signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  unsigned char key_text[42] = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(raw, raw + 32, key_text + 10);
  auto key = kovlin::parse_public_key(base64(key_text, 42));
  const std::string signature_text = base64(signature, 64);
  if (!key || !kovlin::verify_signature(*key, signature_text, message)) return 1;

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 100; ++i) {
      if (!kovlin::verify_signature(*key, signature_text, message)) return 1;
    }
    count += 100;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("%.1f\n", count / elapsed);
}
