/*
 * Converts 64-bit counts to and from text: nanoseconds since 1970 as RFC 3339 UTC text, bytes as
 * sizes in steps of 1024, nanosecond spans as short duration texts, and the age between two
 * instants. Readers check each field against its range before doing arithmetic, and saturating_u64
 * ends each step where a double could exceed 64 bits. Dates go through a count of days since 1970
 * built from 400-year eras of 146097 days, so no table of month lengths is needed.
 */
#include "util/texts.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace util {
namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000ull;
constexpr std::uint64_t kNsPerDay = 86'400ull * kNsPerSec;

// Days since 1970-01-01 of a proleptic Gregorian date; days past the end of a
// month simply count on into the next one.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March, so January and February belong to the previous year and the leap day
  // falls last. Worked: 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4·146097 + 135080 − 719468 = 0.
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
  // Moves day 0 from 1970-01-01 to 0000-03-01, the inverse of the −719468 above. Day 0 comes back
  // as 1970, month 1, day 1 after the final year + (m <= 2) step.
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

// A decimal integer with an optional leading "+"; nothing else.
std::optional<std::int64_t> parse_int(std::string_view text) {
  // from_chars takes no leading plus, so it is dropped first. A minus sign still parses, but the
  // value < 0 test rejects it, and "+" alone becomes empty and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Splits at every separator; exactly `count` pieces or nothing.
std::optional<std::vector<std::string_view>> split_exact(std::string_view text, char sep, std::size_t count) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    // Every piece is kept before the count is checked, so "a-b-c-d" with count 3 fails rather than
    // yielding its first three pieces.
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.size() != count) return std::nullopt;
  return pieces;
}

std::uint64_t saturating_u64(double value) {
  // This constant is 2^64. Casting that value or more to uint64 is undefined, so such values give
  // the largest count instead.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Reads a whole text as a floating-point number (the usual forms, inf too).
std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string owned(text);
  char* end = nullptr;
  double value = std::strtod(owned.c_str(), &end);
  // strtod skips leading white space by itself, so the first byte is checked separately. Anything
  // left after the number fails the end test.
  if (end != owned.c_str() + owned.size() || std::isspace(static_cast<unsigned char>(owned.front())))
    return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t now_unix_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string format_rfc3339_ns(std::uint64_t ns) {
  // Whole days choose the date. The remaining seconds give the clock, and the milliseconds are cut
  // from the part below a second.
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
  std::string_view fraction;
  bool has_fraction = false;
  if (std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    fraction = time.substr(dot + 1);
    time = time.substr(0, dot);
    has_fraction = true;
  }
  auto clock = split_exact(time, ':', 3);
  if (!clock) return std::nullopt;
  auto year = parse_int((*date)[0]), month = parse_int((*date)[1]), day = parse_int((*date)[2]);
  auto hour = parse_int((*clock)[0]), minute = parse_int((*clock)[1]), second = parse_int((*clock)[2]);
  std::optional<std::int64_t> millis = has_fraction ? parse_int(fraction) : std::optional<std::int64_t>(0);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // The day is checked only against 31; days_from_civil carries a short month's extra days into
  // the next month. A second of 60 adds a whole second and lands on the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  // These bounds keep days·86400 within int64 and keep millis·1'000'000 at no more than 10^18,
  // under 2^64.
  if (*year > 1'000'000 || *millis > 1'000'000'000'000) return std::nullopt;
  std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  std::int64_t secs = days * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * kNsPerSec + static_cast<std::uint64_t>(*millis) * 1'000'000ull;
}

std::string format_size(std::uint64_t bytes) {
  // Below 1024 the exact count is written. Above it the value is divided at least once, so 1536
  // gives "1.5 KiB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The unit < 3 limit stops at TiB, so 2^52 bytes reads "4096.0 TiB".
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, units[unit]);
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  std::string_view number = text.substr(0, end);
  if (std::count(number.begin(), number.end(), '.') > 1 ||
      std::none_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Blanks between the number and the unit are allowed, and the unit is lower-cased. So "1.5 KiB"
  // and "1.5kib" both give 1536, and "kb" means 1024, never 1000.
  std::string unit = std::string(trim(text.substr(end)));
  for (char& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  double factor;
  if (unit.empty() || unit == "b") factor = 1;
  else if (unit == "k" || unit == "kb" || unit == "kib") factor = 1024.0;
  else if (unit == "m" || unit == "mb" || unit == "mib") factor = 1024.0 * 1024;
  else if (unit == "g" || unit == "gb" || unit == "gib") factor = 1024.0 * 1024 * 1024;
  else if (unit == "t" || unit == "tb" || unit == "tib") factor = 1024.0 * 1024 * 1024 * 1024;
  else return std::nullopt;
  auto value = parse_double(number);
  if (!value) return std::nullopt;
  return saturating_u64(*value * factor);
}

std::optional<std::uint64_t> parse_duration_ns(std::string_view text) {
  text = trim(text);
  double factor = 1;
  auto ends_with = [&](std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  // Two-letter units are tested before the one-letter ones; otherwise "5ms" would end in s and be
  // read as seconds of "5m".
  if (text.size() >= 2 && ends_with("ms")) {
    factor = 1e6;
    text.remove_suffix(2);
  } else if (text.size() >= 2 && ends_with("ns")) {
    text.remove_suffix(2);
  } else if (!text.empty() && (text.back() == 'h' || text.back() == 'm' || text.back() == 's')) {
    factor = text.back() == 'h' ? 3.6e12 : text.back() == 'm' ? 6e10 : 1e9;
    text.remove_suffix(1);
  }
  auto value = parse_double(trim(text));
  // nan and negative counts are rejected. "inf" passes and saturates to the largest count.
  if (!value || std::isnan(*value) || *value < 0) return std::nullopt;
  return saturating_u64(*value * factor);
}

std::string format_age(std::uint64_t earlier_ns, std::uint64_t later_ns) {
  std::uint64_t span = later_ns > earlier_ns ? (later_ns - earlier_ns) / kNsPerSec : 0;
  // Instants given in the wrong order count as a zero span. Worked: 90 s gives "1 minute ago" and
  // 7200 s gives "2 hours ago".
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
    // Worked: 999.6 ms rounds to "1000", so it falls through to the seconds branch and prints
    // "1.00s".
    std::string millis = fmt::format("{:.0f}", x * 1000);
    if (millis != "1000") return millis + "ms";
  }
  if (x < 60) {
    std::string secs = fmt::format("{:.2f}", x);
    if (secs != "60.00") return secs + "s";
  }
  std::uint64_t minutes = saturating_u64(x / 60);
  std::string rest = fmt::format("{:04.1f}", std::fmod(x, 60.0));
  // Worked: 59.996 s skips "60.00s", then its remainder rounds to "60.0", so the minute is carried
  // to give "1m00.0s".
  if (rest == "60.0") {
    ++minutes;
    rest = "00.0";
  }
  return fmt::format("{}m{}s", minutes, rest);
}

std::optional<std::uint64_t> median_u64(std::vector<std::uint64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  std::uint64_t a = values[mid - 1], b = values[mid];
  // The halves are summed separately so a + b cannot overflow, and the remainders add back the
  // lost half. Worked: 3 and 5 give 1 + 2 + 1 = 4, while 3 and 4 give 3, rounding down.
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

}  // namespace util
