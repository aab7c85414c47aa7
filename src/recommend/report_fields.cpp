#include "recommend/report_fields.hpp"

#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace recommend {

namespace json = boost::json;

const json::value* field(const json::value& value, std::string_view dotted) { return util::json_path(value, dotted); }

std::optional<std::uint64_t> count_field(const json::value& value, std::string_view dotted) {
  return util::unsigned_of(field(value, dotted));
}

std::uint64_t count_or_zero(const json::value& value, std::string_view dotted) {
  return count_field(value, dotted).value_or(0);
}

std::string text_field(const json::value& value, std::string_view dotted) {
  const auto* member = field(value, dotted);
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

const json::array* array_field(const json::value& value, std::string_view dotted) {
  const auto* member = field(value, dotted);
  return member ? member->if_array() : nullptr;
}

std::string join_texts(const json::value* array, std::string_view separator) {
  if (!array || !array->is_array()) return {};
  return join_texts(array->get_array(), separator);
}

std::string join_texts(const json::array& array, std::string_view separator) {
  std::string joined;
  bool first = true;
  for (const auto& element : array) {
    if (!element.is_string()) continue;
    if (!first) joined += separator;
    first = false;
    joined += element.get_string();
  }
  return joined;
}

}  // namespace recommend
