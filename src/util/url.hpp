#pragma once
// URL texts as the program shows them.

#include <string>
#include <string_view>

namespace util {

// The text with the user information of its first URL replaced by
// "<redacted>": after the first "://", the authority runs to the first "/",
// "?", "#" or blank; when it holds an "@", everything up to its last "@"
// becomes "<redacted>". Scheme, host, path and the rest stay as they were.
std::string redact_url_userinfo(std::string_view text);

}  // namespace util
