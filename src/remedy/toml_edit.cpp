#include "remedy/toml_edit.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "remedy/text_lines.hpp"
#include "util/strings.hpp"
#include "util/toml.hpp"

namespace remedy {
namespace {

struct EditedLine {
  std::string text;
  std::string end;
};

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

std::string_view ltrim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The line end most lines of the file use; a file without any uses "\n".
std::string dominant_end(const std::vector<TextLine>& lines) {
  std::size_t crlf = 0, lf = 0;
  for (const auto& line : lines) {
    if (line.end == "\r\n")
      ++crlf;
    else if (line.end == "\n")
      ++lf;
  }
  return crlf > lf ? "\r\n" : "\n";
}

// The parser's own words, without the label it puts in front.
std::string parse_error_text(const util::Error& error, std::string_view label) {
  std::string prefix = fmt::format("invalid TOML in {}: ", label);
  std::string_view text = error.message;
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// The table the dotted name leads to from the root, quoted segments allowed.
util::Result<const toml::table*> find_table(const toml::table& root, std::string_view name) {
  const toml::table* current = &root;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::string segment;
    if (pos < name.size() && name[pos] == '"') {
      std::size_t close = name.find('"', pos + 1);
      if (close == std::string_view::npos) return util::fail("unterminated quoted section name");
      segment = name.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      while (pos < name.size() && name[pos] == '.') ++pos;
    } else {
      std::size_t dot = name.find('.', pos);
      if (dot == std::string_view::npos) dot = name.size();
      segment = name.substr(pos, dot - pos);
      pos = dot + 1;
    }
    const toml::node* next = current->get(segment);
    if (!next || !next->is_table()) return util::fail(fmt::format("`{}` is not a table after the edit", name));
    current = next->as_table();
    if (pos >= name.size()) break;
  }
  return current;
}

}  // namespace

bool same_toml_value(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point:
      return a.as_floating_point()->get() == b.as_floating_point()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    case toml::node_type::array: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_toml_value(x[i], y[i])) return false;
      return true;
    }
    case toml::node_type::table: {
      const auto& x = *a.as_table();
      const auto& y = *b.as_table();
      if (x.size() != y.size()) return false;
      for (const auto& [name, node] : x) {
        const toml::node* other = y.get(name.str());
        if (!other || !same_toml_value(node, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

std::vector<EditedLine> edited_lines(std::string_view document, std::string_view table, std::string_view key,
                                     const std::string& new_line) {
  const auto source = split_text_lines(document);
  const std::string end = dominant_end(source);
  const bool final_end = source.empty() || !source.back().end.empty();
  std::vector<EditedLine> lines;
  lines.reserve(source.size() + 3);
  for (const auto& line : source) lines.push_back({std::string(line.text), std::string(line.end)});

  const std::string header = fmt::format("[{}]", table);
  std::optional<std::size_t> header_at;
  for (std::size_t i = 0; i < lines.size() && !header_at; ++i)
    if (util::trim(lines[i].text) == header) header_at = i;

  if (header_at) {
    std::size_t table_end = lines.size();
    for (std::size_t i = *header_at + 1; i < lines.size(); ++i)
      if (ltrim(lines[i].text).starts_with("[")) {
        table_end = i;
        break;
      }
    for (std::size_t i = *header_at + 1; i < table_end; ++i) {
      std::string_view text = lines[i].text;
      std::size_t eq = text.find('=');
      if (eq != std::string_view::npos && util::trim(text.substr(0, eq)) == key) {
        lines[i].text = new_line;
        return lines;
      }
    }
    std::size_t last = *header_at;
    for (std::size_t i = *header_at + 1; i < table_end; ++i)
      if (!is_blank(lines[i].text)) last = i;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), EditedLine{new_line, end});
  } else {
    if (!lines.empty() && !is_blank(lines.back().text)) lines.push_back({"", end});
    lines.push_back({header, end});
    lines.push_back({new_line, end});
  }
  // A line that was last without an end and is no longer last needs one;
  // the file's last line lacks one exactly when it did before.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].end.empty()) lines[i].end = end;
  if (!final_end) lines.back().end.clear();
  return lines;
}

}  // namespace

util::Result<std::string> set_toml_key(std::string_view document, std::string_view table, std::string_view key,
                                       std::string_view value) {
  const std::string new_line = fmt::format("{} = {}", key, value);
  std::string result;
  for (const auto& line : edited_lines(document, table, key, new_line)) result += line.text + line.end;

  constexpr std::string_view kLabel = "the edited document";
  auto parsed = util::parse_toml(result, kLabel);
  if (!parsed)
    return util::fail(
        fmt::format("the edited document would not be valid TOML ({}); it defines `{}` in a form "
                    "Zelkorin does not edit",
                    parse_error_text(parsed.error(), kLabel), table));
  constexpr std::string_view kValueLabel = "the value";
  auto wanted = util::parse_toml(fmt::format("v = {}", value), kValueLabel);
  if (!wanted)
    return util::fail(fmt::format("invalid value {}: {}", value, parse_error_text(wanted.error(), kValueLabel)));
  auto found = find_table(*parsed, table);
  if (!found) return util::fail(std::move(found.error()));
  const toml::node* actual = (*found)->get(key);
  const toml::node* intended = wanted->get("v");
  if (!actual || !intended || !same_toml_value(*actual, *intended))
    return util::fail(fmt::format("`{}.{}` does not have the intended value after the edit", table, key));
  return result;
}

}  // namespace remedy
