#pragma once
// Character classes beyond ASCII and the quoted form of a user's text.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Letters and digits of any script, and the combining marks that attach to
// them: a character that continues a name. Table in unicode_tables.cpp.
bool is_name_char(char32_t c);

// False for controls, format characters, unassigned code points, separators
// other than the space, and non-spacing and enclosing marks.
bool is_printable(char32_t c);

// The code point that starts at `pos` and its length in bytes; an ill-formed
// sequence reads as U+FFFD of length 1.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint decode_utf8_at(std::string_view text, std::size_t pos);

// The text between double quotes, with a backslash before quotes and
// backslashes, \t \r \n \0 for those characters and \u{hex} for the other
// characters that do not print on their own: the form in which messages show
// a user's value.
std::string quoted(std::string_view text);

}  // namespace util
