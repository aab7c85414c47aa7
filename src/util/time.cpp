/*
 * Converts nanosecond counts to and from RFC 3339 UTC text, duration texts and age texts.
 * Durations go through read_duration, which splits off the unit and its length in nanoseconds and
 * keeps the count as written; parse_duration_ns then range-checks and scales that count.
 * parse_rfc3339_ns bounds each field and guards its final multiply and add with overflow-checking
 * builtins.
 */
#include "util/time.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/numbers.hpp"
#include "util/strings.hpp"

namespace util {
namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000ull;
constexpr std::uint64_t kNsPerDay = 86'400ull * kNsPerSec;

// Days since 1970-01-01 of a proleptic Gregorian date; days past the end of a
// month simply count on into the next one.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year. Worked: 1970-01-01 traces to doe
  // 135080 in era 4, and 584388 + 135080 − 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01 so that each era starts in March. Day 0 comes back as 1970, month 1,
  // day 1 after the year + (m <= 2) step.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Splits at every separator; exactly `count` pieces or nothing.
std::optional<std::vector<std::string_view>> split_exact(std::string_view text, char sep, std::size_t count) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    // Every piece is kept before the count is checked, so "a:b:c:d" with count 3 fails.
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.size() != count) return std::nullopt;
  return pieces;
}

}  // namespace

std::uint64_t now_unix_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string format_rfc3339_ns(std::uint64_t ns) {
  Civil date = civil_from_days(static_cast<std::int64_t>(ns / kNsPerDay));
  std::uint64_t secs = (ns / kNsPerSec) % 86'400;
  std::uint64_t millis = (ns % kNsPerSec) / 1'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, secs / 3600,
                     (secs / 60) % 60, secs % 60, millis);
}

std::optional<std::uint64_t> parse_rfc3339_ns(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split_exact(text.substr(0, t), '-', 3);
  if (!date) return std::nullopt;
  std::string_view time = text.substr(t + 1);
  // Without a fraction the count is 0. With one, an unreadable fraction empties the optional and
  // fails below, together with the clock check.
  std::optional<std::uint64_t> fraction_ns = 0;
  if (std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    fraction_ns = parse_fraction_digits(time.substr(dot + 1), 9);
    time = time.substr(0, dot);
  }
  auto clock = split_exact(time, ':', 3);
  if (!clock || !fraction_ns) return std::nullopt;
  // Fields are bounded before any arithmetic, so none of it can overflow.
  auto year = parse_integer<std::uint32_t>((*date)[0]);
  auto month = parse_integer<std::uint32_t>((*date)[1]), day = parse_integer<std::uint32_t>((*date)[2]);
  auto hour = parse_integer<std::uint32_t>((*clock)[0]), minute = parse_integer<std::uint32_t>((*clock)[1]);
  auto second = parse_integer<std::uint32_t>((*clock)[2]);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The day is checked only against 31 and carries into the next month. A second of 60 counts as
  // the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  // The unsigned fields widen into int64 here, so no year can be negative.
  std::int64_t days = days_from_civil(*year, *month, *day);
  std::int64_t secs = days * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  // Dates before 1970 give negative seconds.
  if (secs < 0) return std::nullopt;
  std::uint64_t ns = 0;
  // Both steps report overflow instead of wrapping, so a time past 2^64 nanoseconds fails, as does
  // a fraction that pushes it past.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(secs), kNsPerSec, &ns) ||
      __builtin_add_overflow(ns, *fraction_ns, &ns))
    return std::nullopt;
  return ns;
}

std::optional<DurationText> read_duration(std::string_view text) {
  text = trim(text);
  DurationText duration;
  // Two-letter units are checked first; otherwise "5ms" would end in s and be read as seconds.
  // unit is a view into the caller's text.
  if (text.size() >= 2 && (text.ends_with("ms") || text.ends_with("ns"))) {
    duration.unit = text.substr(text.size() - 2);
    duration.unit_ns = duration.unit == "ms" ? 1'000'000 : 1;
  } else if (!text.empty() && (text.back() == 'h' || text.back() == 'm' || text.back() == 's')) {
    duration.unit = text.substr(text.size() - 1);
    duration.unit_ns = text.back() == 'h' ? 3'600 * kNsPerSec : text.back() == 'm' ? 60 * kNsPerSec : kNsPerSec;
  }
  // Without a unit, unit stays empty, so nothing is cut and unit_ns stays 1.
  text.remove_suffix(duration.unit.size());
  auto count = parse_real(trim(text));
  if (!count) return std::nullopt;
  // Negative and nan counts are kept here; parse_duration_ns rejects them.
  duration.count = *count;
  return duration;
}

std::optional<std::uint64_t> parse_duration_ns(std::string_view text) {
  auto duration = read_duration(text);
  if (!duration || std::isnan(duration->count) || duration->count < 0) return std::nullopt;
  // Worked: "1.5h" gives 1.5 × 3'600'000'000'000 = 5'400'000'000'000 ns.
  return saturating_u64(duration->count * static_cast<double>(duration->unit_ns));
}

std::string format_age(std::uint64_t earlier_ns, std::uint64_t later_ns) {
  std::uint64_t span = later_ns > earlier_ns ? (later_ns - earlier_ns) / kNsPerSec : 0;
  // Instants given in the wrong order count as zero. Worked: 90 s gives "1 minute ago" and 7200 s
  // gives "2 hours ago".
  if (span < 10) return "just now";
  std::uint64_t count;
  const char* unit;
  if (span < 60) {
    return fmt::format("{} seconds ago", span);
  } else if (span < 3'600) {
    count = span / 60;
    unit = "minute";
  } else if (span < 86'400) {
    count = span / 3'600;
    unit = "hour";
  } else {
    count = span / 86'400;
    unit = "day";
  }
  return fmt::format("{} {}{} ago", count, unit, count == 1 ? "" : "s");
}

std::string format_duration_ns(std::uint64_t ns) {
  // Each unit is chosen only when the rounded text still fits it, so no text
  // reads "1000ms", "60.00s" or "1m60.0s".
  double x = static_cast<double>(ns) / 1e9;
  if (x < 1) {
    std::string millis = fmt::format("{:.0f}", x * 1000);
    // Worked: 999.6 ms rounds to "1000" and falls through to "1.00s".
    if (millis != "1000") return millis + "ms";
  }
  if (x < 60) {
    std::string secs = fmt::format("{:.2f}", x);
    if (secs != "60.00") return secs + "s";
  }
  std::uint64_t minutes = saturating_u64(x / 60);
  std::string rest = fmt::format("{:04.1f}", std::fmod(x, 60.0));
  // Worked: 59.996 s passes over "60.00s", and its remainder rounds to "60.0", so the minute
  // carries to give "1m00.0s".
  if (rest == "60.0") {
    ++minutes;
    rest = "00.0";
  }
  return fmt::format("{}m{}s", minutes, rest);
}

}  // namespace util
