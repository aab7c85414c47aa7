#pragma once
// A user's value shown unambiguously in a message.

#include <string>
#include <string_view>

namespace util {

// The bytes in double quotes with backslash escapes: \\ \" \n \r \t \0,
// \u{..} for other control characters and \xNN for bytes that are not UTF-8.
std::string quote_debug(std::string_view bytes);

}  // namespace util
