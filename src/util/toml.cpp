// toml++'s own functions are compiled here, once for the program, instead of
// coming from its shared library (loaded at every start) or from its headers
// in every file that includes them.
#define TOML_IMPLEMENTATION
#include "util/toml.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

struct Position {
  std::size_t line = 1, column = 1;
};

// Walks the document's structure (keys, headers, inline tables and arrays,
// strings and comments) only far enough to know how deep each value sits.
// What it does not understand it passes over to the end of the line: the
// parser reports syntax, this only bounds depth.
class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : text_(text) {}

  // Where the first value too deep begins; nothing when none is.
  std::optional<Position> too_deep() {
    while (!at_end() && !deep_) {
      skip_blanks();
      if (at_end()) break;
      char c = peek();
      if (c == '\n' || c == '\r') {
        advance();
      } else if (c == '#') {
        skip_line();
      } else if (c == '[') {
        advance();
        if (!at_end() && peek() == '[') advance();
        table_depth_ = read_key(0);
        skip_line();
      } else {
        std::size_t depth = read_key(table_depth_);
        skip_blanks();
        if (!deep_ && !at_end() && peek() == '=') {
          advance();
          read_value(depth);
        }
        skip_line();
      }
    }
    if (deep_) return deep_at_;
    return std::nullopt;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool looking_at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++where_.line;
      where_.column = 1;
    } else if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
      ++where_.column;
    }
    ++pos_;
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
  }

  // Blanks, line ends and comments, as between the elements of an array.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (at_end()) return;
      if (peek() == '#') {
        while (!at_end() && peek() != '\n') advance();
      } else if (peek() == '\n' || peek() == '\r') {
        advance();
      } else {
        return;
      }
    }
  }

  // The rest of the line, and of any string that begins on it; a comment's
  // quotes begin nothing.
  void skip_line() {
    while (!at_end() && peek() != '\n') {
      if (peek() == '#') {
        while (!at_end() && peek() != '\n') advance();
      } else if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        advance();
      }
    }
  }

  void note_depth(std::size_t depth, Position start) {
    if (depth > kMaxTomlDepth && !deep_) {
      deep_ = true;
      deep_at_ = start;
    }
  }

  void skip_string() {
    char quote = peek();
    std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    if (looking_at(triple)) {
      for (int i = 0; i < 3; ++i) advance();
      while (!at_end() && !looking_at(triple)) {
        if (quote == '"' && peek() == '\\' && pos_ + 1 < text_.size()) advance();
        advance();
      }
      // Up to two quotes may end the content right before the closing three.
      while (!at_end() && peek() == quote) advance();
      return;
    }
    advance();
    while (!at_end() && peek() != quote && peek() != '\n') {
      if (quote == '"' && peek() == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') advance();
      advance();
    }
    if (!at_end() && peek() == quote) advance();
  }

  static bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // A key of dotted parts; `base` plus the number of parts.
  std::size_t read_key(std::size_t base) {
    std::size_t depth = base;
    for (;;) {
      skip_blanks();
      if (at_end()) return depth;
      Position start = where_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else if (is_bare_key_char(peek())) {
        while (!at_end() && is_bare_key_char(peek())) advance();
      } else {
        return depth;
      }
      note_depth(++depth, start);
      if (deep_) return depth;
      skip_blanks();
      if (at_end() || peek() != '.') return depth;
      advance();
    }
  }

  // One value whose key sits at `depth`: an array's elements are a level
  // below it. Nesting is bounded as it is read, so this recursion stops
  // after kMaxTomlDepth levels.
  void read_value(std::size_t depth) {
    skip_blanks();
    if (at_end() || deep_) return;
    Position start = where_;
    char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[') {
      note_depth(depth + 1, start);
      advance();
      while (!deep_) {
        skip_space();
        if (at_end() || peek() == ']') break;
        std::size_t before = pos_;
        read_value(depth + 1);
        skip_space();
        if (!at_end() && peek() == ',')
          advance();
        else if (pos_ == before)
          break;
      }
      if (!at_end() && peek() == ']') advance();
    } else if (c == '{') {
      // The table is the key's value: its own keys are the next level.
      advance();
      while (!deep_) {
        skip_blanks();
        if (at_end() || peek() == '}' || peek() == '\n') break;
        std::size_t before = pos_;
        std::size_t key_depth = read_key(depth);
        skip_blanks();
        if (!deep_ && !at_end() && peek() == '=') {
          advance();
          read_value(key_depth);
        }
        skip_blanks();
        if (!at_end() && peek() == ',')
          advance();
        else if (pos_ == before)
          break;
      }
      if (!at_end() && peek() == '}') advance();
    } else {
      // A number, date, time or word: up to what ends a value.
      while (!at_end() && peek() != ',' && peek() != ']' && peek() != '}' && peek() != '\n' && peek() != '#') advance();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Position where_;
  std::size_t table_depth_ = 0;
  bool deep_ = false;
  Position deep_at_;
};

}  // namespace

bool is_file_candidate(const fs::path& path) {
  std::error_code ec;
  auto type = fs::status(path, ec).type();
  return !ec && type != fs::file_type::not_found && type != fs::file_type::directory;
}

Result<std::optional<std::string>> read_text_file(const fs::path& path, std::string_view label) {
  auto probe = probe_regular_file(path);
  if (!probe) return std::nullopt;
  if (!probe->is_regular) {
    // Opening a FIFO would wait for a writer for ever, and a device has no end.
    std::error_code ec;
    if (fs::is_directory(path, ec))
      return fail(ErrorKind::Io, fmt::format("cannot read {}: {}", label,
                                             error_text(std::make_error_code(std::errc::is_a_directory))));
    return fail(ErrorKind::Io, fmt::format("cannot read {}: not a regular file", label));
  }
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return fail(ErrorKind::Io, fmt::format("cannot read {}: {}", label, error_text(bytes.error())));
  }
  // Checked here so that such a file is unreadable, not malformed TOML.
  if (to_valid_utf8(*bytes) != *bytes)
    return fail(ErrorKind::Invalid, fmt::format("cannot read {}: the file is not valid UTF-8 text", label));
  return std::optional<std::string>(std::move(*bytes));
}

Result<toml::table> parse_toml(std::string_view text, std::string_view label) {
  if (auto at = DepthScan(text).too_deep())
    return fail(ErrorKind::Invalid,
                fmt::format("invalid TOML in {}: nested more than {} levels deep at line {}, column {}", label,
                            kMaxTomlDepth, at->line, at->column));
  try {
    return toml::parse(text, label);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return fail(ErrorKind::Invalid, fmt::format("invalid TOML in {}: {} at line {}, column {}", label,
                                                error.description(), at.line, at.column));
  }
}

Result<std::optional<toml::table>> load_toml_file(const fs::path& path, std::string_view label) {
  auto text = read_text_file(path, label);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto document = parse_toml(**text, label);
  if (!document) return fail(std::move(document.error()));
  return std::optional<toml::table>(std::move(*document));
}

}  // namespace util
