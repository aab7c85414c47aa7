#pragma once
// Lenient reads of run-report and unit-index members for the producers: a
// member that is missing, null or of another type is absent, a count is only
// an unsigned JSON integer, and an absent text is empty. No malformed report
// makes a producer fail; it yields less.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace recommend {

// The value at a dotted member path ("a.b.c"), or null.
const boost::json::value* field(const boost::json::value& value, std::string_view dotted);
std::optional<std::uint64_t> count_field(const boost::json::value& value, std::string_view dotted);
std::uint64_t count_or_zero(const boost::json::value& value, std::string_view dotted);
std::string text_field(const boost::json::value& value, std::string_view dotted);
const boost::json::array* array_field(const boost::json::value& value, std::string_view dotted);
// The string elements of an array joined by `separator`; other elements are
// skipped, and anything that is not an array gives the empty text.
std::string join_texts(const boost::json::value* array, std::string_view separator);
std::string join_texts(const boost::json::array& array, std::string_view separator);

}  // namespace recommend
