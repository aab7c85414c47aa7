#pragma once
// The texts of single values in every report: durations, sizes, metric
// values, any JSON value, lists, and a package with its version.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace render {

// util::format_duration_ns of an unsigned value ("235ms", "1.23s",
// "2m05.3s"); "unavailable" for anything else, a float or a negative too.
std::string format_duration_ns(const boost::json::value& ns);
std::string format_duration_ns(std::optional<std::uint64_t> ns);

// util::format_size of an unsigned value ("512 B", "1.5 KiB"); "unavailable"
// for anything else.
std::string format_bytes(const boost::json::value& bytes);
std::string format_bytes(std::optional<std::uint64_t> bytes);

// Any number in the metric's unit: "bytes" as a size, "ns" as a duration
// (both of the number made a whole unsigned count), "ratio" as a whole
// percentage, anything else in its shortest plain decimal form. "unavailable"
// for what is not a number.
std::string format_metric_value(const boost::json::value& value, std::string_view unit);

// A string as itself, null (a missing member) as "unavailable", anything else
// as its compact JSON text.
std::string value_text(const boost::json::value& value);
// The same of a number that may be missing.
std::string value_text(std::optional<std::uint64_t> count);
std::string value_text(std::optional<double> number);

// The value texts of an array's elements joined by ", "; empty for anything
// but an array.
std::string join_values(const boost::json::value& value);
std::string join_values(std::span<const boost::json::value> values);
inline std::string join_values(const boost::json::array& array) {
  return join_values(std::span(array.data(), array.size()));
}

// "name@version", or the name alone when the record has no version text.
std::string package_at_version(const boost::json::value& record);
// The same of the two texts; the name alone when the version is empty.
std::string package_label(std::string_view package, std::string_view version);

}  // namespace render
