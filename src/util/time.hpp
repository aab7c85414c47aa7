#pragma once
// The clock, date-time texts (RFC 3339 in UTC), and texts of ages and
// lengths of time, written and read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

std::uint64_t now_unix_ns();

// "YYYY-MM-DDTHH:MM:SS.mmmZ", the milliseconds cut, not rounded.
std::string format_rfc3339_ns(std::uint64_t ns);

// Reads what format_rfc3339_ns writes, and any fraction of a second by its
// digits (nanoseconds; further digits are cut). Nothing for a time before
// 1970 or one past what 64 bits of nanoseconds hold (2554-07-21).
std::optional<std::uint64_t> parse_rfc3339_ns(std::string_view text);

// A length of time as written: a decimal number (util::parse_real, blanks
// around it allowed) and one of the units "ns", "ms", "s", "m", "h" (lower
// case only); no unit: nanoseconds. The one grammar of durations.
struct DurationText {
  double count = 0;
  std::string_view unit;  // as written; empty when there is none
  std::uint64_t unit_ns = 1;
};
std::optional<DurationText> read_duration(std::string_view text);

// A duration in nanoseconds, truncated and saturating at the largest count;
// nothing for a negative count or nan.
std::optional<std::uint64_t> parse_duration_ns(std::string_view text);

// "just now", "10 seconds ago", "1 minute ago", "2 hours ago", "3 days ago".
std::string format_age(std::uint64_t earlier_ns, std::uint64_t later_ns);

// "235ms", "1.23s", "2m05.3s".
std::string format_duration_ns(std::uint64_t ns);

}  // namespace util
