#pragma once
// Reading UTF-8 text by code point, and which code points continue a name.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Letters and digits of any script, and the combining marks that attach to
// them: a character that continues a name. Table in unicode_alnum.cpp.
bool is_name_char(char32_t c);

// The code point that starts at `pos` and its length in bytes; an ill-formed
// sequence reads as U+FFFD of length 1.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint decode_utf8_at(std::string_view text, std::size_t pos);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode's White_Space property, the characters Rust's split_whitespace splits at.
bool is_unicode_space(char32_t c);
bool has_unicode_space(std::string_view text);

}  // namespace util
