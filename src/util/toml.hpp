#pragma once
// Reading TOML files, the one way: a regular file only (a FIFO or a device
// is never opened), UTF-8 text, nesting bounded before the parser sees it
// (toml++ recurses once per level, and a crafted file of dotted keys runs it
// off the stack), and one style of error text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "util/error.hpp"

namespace util {

// Levels of keys, tables and arrays a file may nest: dotted key parts, table
// headers and inline tables and arrays all count.
inline constexpr std::size_t kMaxTomlDepth = 128;

// Whether a search for such a file stops at `path`: anything there but a
// directory (links followed), so that a FIFO or a device of the name is
// reported when it is read rather than passed over.
bool is_file_candidate(const std::filesystem::path& path);

// The whole file as UTF-8 text; nothing when it is not there (or its
// metadata cannot be read). Errors read "cannot read {label}: {why}".
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path, std::string_view label);

// Parses a document. Errors read "invalid TOML in {label}: {what} at line
// {L}, column {C}".
Result<toml::table> parse_toml(std::string_view text, std::string_view label);

// read_text_file, then parse_toml; nothing when the file is not there.
Result<std::optional<toml::table>> load_toml_file(const std::filesystem::path& path, std::string_view label);

}  // namespace util
