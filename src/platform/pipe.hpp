#pragma once
// Reading the end of a pipe another process writes to.

#include <cstddef>

#include "util/error.hpp"

namespace platform {

// Reads what the writer has written so far, up to `size` bytes, waiting
// until there is some; 0 once every writer has closed its end. An
// interrupted read is tried again.
util::IoResult<std::size_t> read_pipe(int fd, char* data, std::size_t size);

}  // namespace platform
