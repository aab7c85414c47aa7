#pragma once
// The one JSON printer: two-space indentation, ": " between name and value,
// members in insertion order; unsigned 64-bit numbers print exactly.

#include <string>

#include <boost/json/value.hpp>

namespace util {

std::string json_pretty(const boost::json::value& value);
std::string json_compact(const boost::json::value& value);

}  // namespace util
