#pragma once
// Showing a user's text in a message: between double quotes, with anything
// that would not print, or would change what the reader sees, escaped.

#include <string>
#include <string_view>

namespace util {

// A backslash before '"' and '\', the escapes \t \r \n \0, and \u{hex} for
// other characters that do not print (controls, format characters,
// separators other than the blank, private use); ill-formed UTF-8 shows as
// U+FFFD.
std::string quote_text(std::string_view text);

// The escapes every quoted form here shares: \" \\ \t \r \n for those five
// characters, nothing for any other.
std::string_view common_escape(char32_t c);

}  // namespace util
