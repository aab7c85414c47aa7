#pragma once

#include <string>
#include <string_view>

namespace util {

// Two lower-case hex digits for each byte.
std::string hex_lower(std::string_view bytes);

}  // namespace util
