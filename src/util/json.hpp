#pragma once
// JSON records: the one printer (two-space indentation, ": " between name
// and value, members in insertion order; unsigned 64-bit numbers print
// exactly) and forgiving reads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

namespace util {

// A missing, unreadable or unparsable file is nothing.
std::optional<boost::json::value> read_json_file(const std::filesystem::path& path);

// Parses one JSON value; trailing white space is allowed, anything else is not.
std::optional<boost::json::value> parse_json(std::string_view text);

std::string json_str_field(const boost::json::value& value, std::string_view name);
std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view name);
const boost::json::value* json_path(const boost::json::value& value, std::string_view dotted);

// Parses many short texts one after another (Cargo's output lines), reusing
// its memory from one to the next. A parsed value stays valid until the next
// call.
class JsonLineParser {
 public:
  // Null when the text is not one JSON value (trailing white space allowed).
  const boost::json::value* parse(std::string_view text);

 private:
  // A line's values live in the buffer (and past it on the heap); a fresh
  // resource over the same buffer for each line gives its memory back.
  std::array<unsigned char, 32 * 1024> buffer_;
  std::optional<boost::json::monotonic_resource> resource_;
  boost::json::parser parser_;
  boost::json::value value_;
};

std::string json_pretty(const boost::json::value& value);
std::string json_compact(const boost::json::value& value);

}  // namespace util
