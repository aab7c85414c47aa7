/*
 * Lists the member names of a JSON text's top-level object without building a value, by running
 * the library's push parser with a handler that keeps only names met at depth one. A name can
 * arrive in pieces as key parts, so the handler joins them before keeping it. Every other event is
 * accepted and dropped.
 */
#include "util/json_keys.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace util {

namespace {

// Collects the member names of the top-level object in the order written.
struct KeyCollector {
  // The basic parser reads its size limits from the handler; the largest size_t sets none.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  std::vector<std::string> keys;
  std::string key;
  // Arrays count as well as objects, so in [{"a":1}] the name a sits at depth 2 and is not listed.
  int depth = 0;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    if (depth == 1) keys.push_back(key);
    // Cleared so that the next name starts from nothing rather than after this one.
    key.clear();
    return true;
  }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

std::vector<std::string> json_top_level_keys(std::string_view text) {
  boost::json::basic_parser<KeyCollector> parser{boost::json::parse_options{}};
  boost::json::error_code ec;
  // One call over the whole text, with false saying no more text follows. The error code is not
  // checked: a syntax error just stops the parse, and the names met before it are still returned.
  parser.write_some(false, text.data(), text.size(), ec);
  return std::move(parser.handler().keys);
}

}  // namespace util
