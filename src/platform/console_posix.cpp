#include "platform/console.hpp"

#include <unistd.h>

namespace platform {

bool is_terminal(StdStream stream) {
  return ::isatty(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace platform
