#pragma once
// JSON records: the one printer (two-space indentation, ": " between name
// and value, members in insertion order; unsigned 64-bit numbers print
// exactly, doubles in their shortest form with a fraction, as 3.0) and the
// typed reads of their members.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace util {

// A missing, unreadable or unparsable file is nothing. The value lives in
// `storage` (a caller that reads a large document once may give a monotonic
// resource, which frees it all at once).
std::optional<boost::json::value> read_json_file(const std::filesystem::path& path,
                                                 boost::json::storage_ptr storage = {});

// The same for a large document that is only ever replaced by a rename,
// never rewritten in place (a run report): parsed from the mapped file,
// without copying it first.
std::optional<boost::json::value> read_json_document(const std::filesystem::path& path,
                                                     boost::json::storage_ptr storage = {});

// Parses one JSON value; trailing white space is allowed, anything else is
// not. A failure carries the parser's own text.
Result<boost::json::value> parse_json(std::string_view text, boost::json::storage_ptr storage = {});

// Typed reads of one member of a JSON object, the one way records are read.
// Each gives the member's value when `value` is an object holding `name` with
// that type; otherwise an Error (kind Invalid) that names the member, "no
// `name`", whether it is missing or of another type, so a reader can put it
// after the record's name or give its own reason.
Result<std::string> json_string(const boost::json::value& value, std::string_view name);
// A JSON integer from 0 to 2^64 - 1; a fraction or a negative number is not one.
Result<std::uint64_t> json_u64(const boost::json::value& value, std::string_view name);
Result<bool> json_bool(const boost::json::value& value, std::string_view name);
// Never null on success; valid as long as `value` is.
Result<const boost::json::object*> json_object(const boost::json::value& value, std::string_view name);
Result<const boost::json::array*> json_array(const boost::json::value& value, std::string_view name);
// The member of any type, or null when it is missing or `value` is no object.
const boost::json::value* json_member(const boost::json::value& value, std::string_view name);
// True when the member is a number equal to `number`, in any of JSON's
// spellings of it ("1", "1.0", "1e0").
bool json_number_is(const boost::json::value& value, std::string_view name, std::uint64_t number);

// The value reached by following each dot-separated name in turn ("a.b.c");
// null as soon as one is missing.
const boost::json::value* json_path(const boost::json::value& value, std::string_view dotted);

// Parses many short texts one after another (Cargo's output lines), reusing
// its memory from one to the next. A parsed value stays valid until the next
// call. Texts must be valid UTF-8.
class JsonLineParser {
 public:
  // Null when the text is not one JSON value (trailing white space allowed).
  const boost::json::value* parse(std::string_view text);

 private:
  // A line's values live in the buffer (and past it on the heap); a fresh
  // resource over the same buffer for each line gives its memory back. It is
  // allocated by the first parse: a parser held per thread would otherwise
  // be static thread storage that every process and thread zeroes at start.
  static constexpr std::size_t kBufferSize = 256 * 1024;
  std::unique_ptr<unsigned char[]> buffer_;
  std::optional<boost::json::monotonic_resource> resource_;
  boost::json::parser parser_{boost::json::storage_ptr(), lenient()};
  std::optional<boost::json::value> value_;

  // The texts given are already valid UTF-8 (they come from the pipe copies,
  // which replace what is not), so the parser need not check again.
  static boost::json::parse_options lenient() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    return options;
  }
};

std::string json_pretty(const boost::json::value& value);
// The same printer with no blank or line break: {"a":[1,0.25]}.
std::string json_compact(const boost::json::value& value);

}  // namespace util
