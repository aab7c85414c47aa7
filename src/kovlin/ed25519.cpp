#include "kovlin/ed25519.hpp"

#include <array>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace kovlin {

namespace {

// Field elements modulo p = 2^255 - 19 in five limbs of 51 bits. Limbs may
// run a little over 51 bits between operations; `canonical` brings a value
// to its unique representative below p.
using Fe = std::array<std::uint64_t, 5>;
using u128 = unsigned __int128;
constexpr std::uint64_t MASK51 = (std::uint64_t{1} << 51) - 1;

Fe fe_from_bytes(std::span<const std::uint8_t, 32> b) {
  auto load64 = [&](int at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(at + i)];
    return v;
  };
  // Bit 255, the sign of x, is not part of y.
  return {load64(0) & MASK51, (load64(6) >> 3) & MASK51, (load64(12) >> 6) & MASK51, (load64(19) >> 1) & MASK51,
          (load64(24) >> 12) & MASK51};
}

void fe_carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= MASK51;
  }
  h[0] += 19 * (h[4] >> 51);
  h[4] &= MASK51;
  h[1] += h[0] >> 51;
  h[0] &= MASK51;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
  u128 r0 = (u128)a[0] * b[0] + (u128)a[1] * b4 + (u128)a[2] * b3 + (u128)a[3] * b2 + (u128)a[4] * b1;
  u128 r1 = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * b4 + (u128)a[3] * b3 + (u128)a[4] * b2;
  u128 r2 = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0] + (u128)a[3] * b4 + (u128)a[4] * b3;
  u128 r3 = (u128)a[0] * b[3] + (u128)a[1] * b[2] + (u128)a[2] * b[1] + (u128)a[3] * b[0] + (u128)a[4] * b4;
  u128 r4 = (u128)a[0] * b[4] + (u128)a[1] * b[3] + (u128)a[2] * b[2] + (u128)a[3] * b[1] + (u128)a[4] * b[0];
  r1 += (std::uint64_t)(r0 >> 51);
  r2 += (std::uint64_t)(r1 >> 51);
  r3 += (std::uint64_t)(r2 >> 51);
  r4 += (std::uint64_t)(r3 >> 51);
  Fe h{(std::uint64_t)r0 & MASK51, (std::uint64_t)r1 & MASK51, (std::uint64_t)r2 & MASK51, (std::uint64_t)r3 & MASK51,
       (std::uint64_t)r4 & MASK51};
  h[0] += 19 * (std::uint64_t)(r4 >> 51);
  h[1] += h[0] >> 51;
  h[0] &= MASK51;
  return h;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

Fe fe_sq_times(Fe a, int n) {
  while (n-- > 0) a = fe_sq(a);
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h[i] = a[i] + b[i];
  fe_carry(h);
  return h;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Adds 2p first so that no limb goes below zero.
  Fe h{a[0] + 0xFFFFFFFFFFFDA - b[0], a[1] + 0xFFFFFFFFFFFFE - b[1], a[2] + 0xFFFFFFFFFFFFE - b[2],
       a[3] + 0xFFFFFFFFFFFFE - b[3], a[4] + 0xFFFFFFFFFFFFE - b[4]};
  fe_carry(h);
  return h;
}

Fe canonical(Fe h) {
  fe_carry(h);
  fe_carry(h);
  // h + 19 carries into bit 255 exactly when h >= p.
  std::uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= MASK51;
  }
  h[4] &= MASK51;
  return h;
}

// z^((p-1)/2) = z^(2^254 - 10): the Legendre symbol of z, as 0, 1 or p-1.
Fe fe_legendre(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z4 = fe_sq(z2);
  const Fe z9 = fe_mul(fe_sq(z4), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5 = fe_mul(fe_sq(z11), z9);                    // 2^5 - 1
  const Fe z_10 = fe_mul(fe_sq_times(z_5, 5), z_5);         // 2^10 - 1
  const Fe z_20 = fe_mul(fe_sq_times(z_10, 10), z_10);      // 2^20 - 1
  const Fe z_40 = fe_mul(fe_sq_times(z_20, 20), z_20);      // 2^40 - 1
  const Fe z_50 = fe_mul(fe_sq_times(z_40, 10), z_10);      // 2^50 - 1
  const Fe z_100 = fe_mul(fe_sq_times(z_50, 50), z_50);     // 2^100 - 1
  const Fe z_200 = fe_mul(fe_sq_times(z_100, 100), z_100);  // 2^200 - 1
  const Fe z_250 = fe_mul(fe_sq_times(z_200, 50), z_50);    // 2^250 - 1
  return fe_mul(fe_sq_times(z_250, 4), fe_mul(z4, z2));     // 2^254 - 16 + 6
}

// d = -121665 / 121666, the curve constant.
constexpr Fe CURVE_D = {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff};

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> key) {
  // x^2 = (y^2 - 1) / (d y^2 + 1) has a solution exactly when u v is a
  // square or zero (v is never zero: -1/d is not a square). The sign bit
  // only chooses between x and -x, and x = 0 is taken whatever it says.
  const Fe y = fe_from_bytes(key);
  const Fe y2 = fe_sq(y);
  const Fe one{1, 0, 0, 0, 0};
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(CURVE_D, y2), one);
  const Fe symbol = canonical(fe_legendre(fe_mul(u, v)));
  const bool zero = symbol == Fe{0, 0, 0, 0, 0};
  return zero || symbol == one;
}

bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[static_cast<std::size_t>(i)] != L[i]) return s[static_cast<std::size_t>(i)] < L[i];
  }
  return false;
}

bool ed25519_equation_holds(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> signature,
                            std::string_view message) {
  // OpenSSL leaves its reasons in the thread's error queue; they are not
  // ours to report, and later OpenSSL users must not find them there.
  ERR_set_mark();
  bool holds = false;
  if (EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.data(), key.size())) {
    if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
      holds = EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
  }
  ERR_pop_to_mark();
  return holds;
}

}  // namespace kovlin
