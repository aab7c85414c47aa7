#pragma once
// Random values and time-ordered ids.

#include <cstdint>
#include <string>

namespace util {

// Unpredictable 64-bit values, keyed per thread from the system's random source.
std::uint64_t random_u64();

// A 26-character id that sorts by the millisecond it was made in, then 80 random bits.
std::string new_ulid();

}  // namespace util
