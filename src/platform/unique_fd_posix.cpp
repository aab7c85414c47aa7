#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace platform {

void close_fd(int fd) { ::close(fd); }

}  // namespace platform
