#include "render/members.hpp"

#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace render {

const boost::json::value& member(const boost::json::value& value, std::string_view dotted) {
  static const boost::json::value null_value;
  const auto* found = util::json_path(value, dotted);
  return found ? *found : null_value;
}

std::string_view text_of(const boost::json::value& value) {
  return value.is_string() ? std::string_view(value.get_string()) : std::string_view();
}

std::string_view member_text(const boost::json::value& value, std::string_view dotted) {
  return text_of(member(value, dotted));
}

bool is_unsigned(const boost::json::value& value) {
  return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

std::optional<std::uint64_t> unsigned_value(const boost::json::value& value) { return util::unsigned_of(&value); }

std::optional<std::int64_t> signed_value(const boost::json::value& value) { return util::signed_of(&value); }

}  // namespace render
