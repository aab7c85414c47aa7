#pragma once
// Lenient reads of record members, the one set every reader of a record
// uses: a member that is missing, null or of another type counts as absent,
// so a damaged or older record never makes its reader fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace util {

// The member `name` of an object value, or null.
inline const boost::json::value* member_of(const boost::json::value* value, std::string_view name) {
  const auto* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(name) : nullptr;
}

// The object, or an empty one when the value is missing or no object.
inline const boost::json::object& object_or_empty(const boost::json::value* value) {
  static const boost::json::object empty;
  const auto* object = value ? value->if_object() : nullptr;
  return object ? *object : empty;
}

inline const boost::json::string* text_of(const boost::json::value* value) {
  return value ? value->if_string() : nullptr;
}

// The text, or "" when it is no text.
inline std::string text_or_empty(const boost::json::value* value) {
  const auto* text = text_of(value);
  return text ? std::string(*text) : std::string();
}

inline std::string text_or_empty(const boost::json::object& object, std::string_view name) {
  return text_or_empty(object.if_contains(name));
}

inline std::optional<std::string> optional_text(const boost::json::value* value) {
  const auto* text = text_of(value);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// True only for the boolean true.
inline bool is_true(const boost::json::value* value) { return value && value->is_bool() && value->get_bool(); }

inline bool is_true(const boost::json::object& object, std::string_view name) {
  return is_true(object.if_contains(name));
}

// An unsigned integer only; a negative number or a fraction is absent.
inline std::optional<std::uint64_t> unsigned_of(const boost::json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// A signed integer only; a fraction, or a count past the signed range, is absent.
inline std::optional<std::int64_t> signed_of(const boost::json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

inline std::optional<std::uint64_t> unsigned_member(const boost::json::object& object, std::string_view name) {
  return unsigned_of(object.if_contains(name));
}

// The texts of an array, its other elements left out; nothing when it is no
// array.
inline std::optional<std::vector<std::string>> optional_texts(const boost::json::value* value) {
  const auto* array = value ? value->if_array() : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *array)
    if (const auto* text = element.if_string()) texts.emplace_back(*text);
  return texts;
}

// A copy of the member, or null when it is missing.
inline boost::json::value copy_or_null(const boost::json::value* value) {
  return value ? *value : boost::json::value(nullptr);
}

inline boost::json::value member_copy(const boost::json::object& object, std::string_view name) {
  return copy_or_null(object.if_contains(name));
}

// The forgiving reads of a member of `value`: the text, or "" when there is
// none; the unsigned number, or nothing.
std::string json_str_field(const boost::json::value& value, std::string_view name);
std::optional<std::uint64_t> json_u64_field(const boost::json::value& value, std::string_view name);

// The writer's side of an optional text: the text, or null.
inline boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

inline boost::json::array texts_array(const std::vector<std::string>& texts) {
  return boost::json::array(texts.begin(), texts.end());
}

inline boost::json::value texts_or_null(const std::optional<std::vector<std::string>>& texts) {
  return texts ? boost::json::value(texts_array(*texts)) : boost::json::value(nullptr);
}

template <typename Number>
boost::json::value number_or_null(const std::optional<Number>& number) {
  return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

}  // namespace util
