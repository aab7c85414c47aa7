/*
 * Wraps read(2) on a pipe descriptor, retrying after signal interruptions and returning other
 * failures as the error result.
 */
#include "platform/pipe.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

util::IoResult<std::size_t> read_pipe(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only EINTR loops back; errno is read before any other call can overwrite it.
    if (errno != EINTR) return util::io_fail();
  }
}

}  // namespace platform
