#pragma once

#include <cstddef>

namespace platform {

// Fills the buffer from the operating system's random source.
void os_random_bytes(void* buffer, std::size_t size);

}  // namespace platform
