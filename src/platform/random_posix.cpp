#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace platform {

void os_random_bytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No random source: fall back to the clock so that ids still differ.
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      std::uint64_t seed = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 32);
      for (; done < size; ++done) out[done] = static_cast<unsigned char>(seed >> ((done % 8) * 8));
    }
  }
}

}  // namespace platform
