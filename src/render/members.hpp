#pragma once
// Reading a finished document member by member, where every member may be
// missing or of another type and a renderer must still print something.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace render {

// The value at a dotted path ("metrics.wall_time_ns"); null when any part is
// missing or is no object. The reference stays valid as long as `value` does.
const boost::json::value& member(const boost::json::value& value, std::string_view dotted);

// The members of a record with the given names, found in one pass over the
// record (a row of a long table reads several members of each record); null
// for each one it lacks.
template <std::size_t N>
std::array<const boost::json::value*, N> members_named(const boost::json::value& record,
                                                       const std::array<std::string_view, N>& names) {
  static const boost::json::value null_value;
  std::array<const boost::json::value*, N> found;
  found.fill(&null_value);
  if (const auto* object = record.if_object())
    for (const auto& entry : *object)
      for (std::size_t i = 0; i < N; ++i)
        if (entry.key() == names[i]) {
          found[i] = &entry.value();
          break;
        }
  return found;
}

// The string, or the empty text for anything else (numbers are not converted).
std::string_view text_of(const boost::json::value& value);
std::string_view member_text(const boost::json::value& value, std::string_view dotted);

// Only a number held as an unsigned 64-bit integer is a duration or a size
// (a parsed document holds the smaller ones as signed, a built one as
// unsigned: both count).
bool is_unsigned(const boost::json::value& value);
std::optional<std::uint64_t> unsigned_value(const boost::json::value& value);
// An integer in the signed 64-bit range, however it is held.
std::optional<std::int64_t> signed_value(const boost::json::value& value);

}  // namespace render
