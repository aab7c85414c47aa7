#include "util/quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace util {
namespace {

// Characters shown as \u{...}: controls, format characters, separators other
// than the blank, and private use.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x08E2 || c == 0x1680 ||
      c == 0x180E || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF || c == 0x110BD || c == 0x110CD ||
      c == 0xE0001)
    return true;
  struct Range {
    char32_t first, last;
  };
  static constexpr Range ranges[] = {
      {0x0600, 0x0605},   {0x0890, 0x0891},   {0x2000, 0x200F},   {0x2028, 0x202E},     {0x2060, 0x2064},
      {0x2066, 0x206F},   {0xD800, 0xF8FF},   {0xFFF9, 0xFFFB},   {0x13430, 0x1343F},   {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  };
  for (auto r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

}  // namespace

std::string_view common_escape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    default:
      // An empty view means there is no shared escape, and quote_text tests for exactly that.
      return {};
  }
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    // start keeps the character's first byte so the original bytes can be copied. i then advances
    // by the decoded length.
    auto [c, length] = decode_utf8_at(text, i);
    i += length;
    if (auto escape = common_escape(c); !escape.empty())
      out += escape;
    else if (c == '\0')
      out += "\\0";
    else if (is_unprintable(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else if (c == 0xFFFD && text.compare(start, 3, "\xEF\xBF\xBD") != 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text, start, i - start);
  }
  out += '"';
  return out;
}

}  // namespace util
