#include "render/html.hpp"

#include <fmt/format.h>
#include <array>

namespace render {
namespace {

// The reference of each character that needs one, empty for the rest. The
// five are ASCII, and no byte of a multi-byte UTF-8 sequence is, so a walk
// over bytes replaces exactly the characters a walk over code points would.
constexpr std::array<std::string_view, 256> kReferences = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&quot;";
  table['\''] = "&#39;";
  return table;
}();

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  // Runs of plain text are copied whole: most cells hold nothing to replace.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference = kReferences[static_cast<unsigned char>(text[i])];
    if (reference.empty()) continue;
    out.append(text.data() + copied, i - copied);
    out.append(reference);
    copied = i + 1;
  }
  out.append(text.data() + copied, text.size() - copied);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

void html_table(std::string& out, std::string_view caption, std::span<const std::string_view> headers,
                const std::vector<TableRow>& rows, std::string_view empty_text) {
  out += "<table><caption>";
  append_html_escaped(out, caption);
  out += "</caption><thead><tr>";
  for (std::string_view header : headers) {
    out += "<th scope=\"col\">";
    append_html_escaped(out, header);
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const auto& row : rows) {
    out += "<tr>";
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += i == 0 ? "<th scope=\"row\">" : "<td>";
      append_html_escaped(out, row[i]);
      out += i == 0 ? "</th>" : "</td>";
    }
    out += "</tr>";
  }
  if (rows.empty()) {
    out += fmt::format("<tr><td colspan=\"{}\">", headers.size());
    append_html_escaped(out, empty_text);
    out += "</td></tr>";
  }
  out += "</tbody></table>\n";
}

}  // namespace render
