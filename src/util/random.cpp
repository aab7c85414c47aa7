/*
 * Produces 64-bit values by hashing the current nanosecond time and the process id with siphash13,
 * under a per-thread key taken from the system's random source. Two such values, after the
 * millisecond clock, make up the 26-character ids.
 */
#include "util/random.hpp"

#include "platform/process.hpp"
#include "platform/random.hpp"
#include "util/siphash.hpp"
#include "util/time.hpp"

namespace util {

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
  // k0 goes up after each use, so two calls in the same nanosecond on one thread still hash under
  // different keys.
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
  // Shifts 40 down to 0 fill nine digits with the low 45 bits of the milliseconds. id[0] always
  // stays '0'.
  for (int i = 0; i < 9; ++i) id[1 + i] = alphabet[(ms >> (5 * (8 - i))) & 31];
  for (int half = 0; half < 2; ++half) {
    std::uint64_t r = random_u64();
    for (int i = 0; i < 8; ++i) id[10 + 8 * half + i] = alphabet[(r >> (5 * i)) & 31];
  }
  return id;
}

}  // namespace util
