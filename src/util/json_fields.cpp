/*
 * Forgiving reads over the strict typed reads of json.hpp: any Error, missing member or wrong type
 * alike, becomes "" or no number.
 */
#include "util/json_fields.hpp"

#include "util/json.hpp"

namespace util {

std::string json_str_field(const boost::json::value& value, std::string_view name) {
  return json_string(value, name).value_or(std::string());
}

std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view name) {
  auto number = json_u64(value, name);
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace util
