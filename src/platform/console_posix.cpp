/*
 * The POSIX side of the console: Out and Err map to descriptors 1 and 2, and every query and write
 * goes to that descriptor.
 */
#include "platform/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace platform {

namespace {

int stream_fd(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool is_terminal(StdStream stream) { return ::isatty(stream_fd(stream)) == 1; }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<unsigned> terminal_columns(StdStream stream) {
  struct winsize size {};
  // A terminal never given a size (a fresh pseudo-terminal) reports 0.
  if (::ioctl(stream_fd(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

util::IoResult<void> write_std(StdStream stream, std::string_view bytes) { return write_all(stream_fd(stream), bytes); }

}  // namespace platform
