#include "util/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kSec = 1'000'000'000ull;

TEST(DateTimeText, FormatsUtcWithTruncatedMilliseconds) {
  EXPECT_EQ(util::format_rfc3339_ns(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(util::format_rfc3339_ns(86'400 * kSec + 123'456'789), "1970-01-02T00:00:00.123Z");
  EXPECT_EQ(util::format_rfc3339_ns(951'782'400 * kSec), "2000-02-29T00:00:00.000Z");
}

TEST(DateTimeText, ParsesWhatItWritesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ns;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"1970-01-01T00:00:01Z", kSec},
      {"1970-01-01T00:00:00.000+00:00", std::nullopt},
      {"1970-01-01T00:00:00.000z", std::nullopt},
      {"1969-12-31T23:59:59.000Z", std::nullopt},
      {"2024-13-01T00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00:00.000Z", std::nullopt},
      {"2024-01-01 00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01-01T00:00:00.000Z", std::nullopt},
      {"2024-01-01T24:00:00.000Z", std::nullopt},
      {"+1970-01-01T00:00:00.005Z", 5'000'000},
      // The fraction is read by its digits, down to nanoseconds; more are cut.
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:00.05Z", 50'000'000},
      {"1970-01-01T00:00:00.123456789Z", 123'456'789},
      {"1970-01-01T00:00:01.1234567891Z", kSec + 123'456'789},
      {"1970-01-01T00:00:00.+5Z", std::nullopt},
      {"1970-01-01T00:00:00.5 Z", std::nullopt},
      {"1970-01-01T-0:00:00Z", std::nullopt},
      // The last instant 64 bits of nanoseconds hold, and past it.
      {"2554-07-21T23:34:33.709551615Z", std::numeric_limits<std::uint64_t>::max()},
      {"2554-07-21T23:34:33.709551616Z", std::nullopt},
      {"2554-07-21T23:34:34Z", std::nullopt},
      {"2600-01-01T00:00:00Z", std::nullopt},
      {"99999999999-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_rfc3339_ns(c.text), c.ns) << c.text;
  EXPECT_EQ(util::parse_rfc3339_ns("2024-02-30T00:00:00.000Z"), util::parse_rfc3339_ns("2024-03-01T00:00:00.000Z"));
  std::uint64_t t = 1'734'000'000 * kSec + 987'654'321;
  EXPECT_EQ(util::parse_rfc3339_ns(util::format_rfc3339_ns(t)), t - 654'321);
}

TEST(DurationText, ParsesSuffixes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ns;
  } cases[] = {
      {"90m", 5'400 * kSec},
      {"600s", 600 * kSec},
      {"8h", 28'800 * kSec},
      {"250ms", 250'000'000},
      {"1.5s", 1'500'000'000},
      {"42", 42},
      {"7ns", 7},
      {"2e3ms", 2 * kSec},
      {"-1s", std::nullopt},
      {"1H", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"nan", std::nullopt},
      {"infs", std::numeric_limits<std::uint64_t>::max()},
      {" 1.5 s ", 1'500'000'000},
      {"+2s", 2 * kSec},
      // No base prefix, hexadecimal float or stray text is a number.
      {"0x10s", std::nullopt},
      {"0x1p4s", std::nullopt},
      {"1,5s", std::nullopt},
      {"1.5.1s", std::nullopt},
      {"1sec", std::nullopt},
      {"+-1s", std::nullopt},
      {"1e400s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_duration_ns(c.text), c.ns) << c.text;
}

TEST(AgeText, ChoosesTheLargestWholeUnit) {
  struct Case {
    std::uint64_t span_ms;
    const char* text;
  } cases[] = {
      {9'900, "just now"},        {10'000, "10 seconds ago"}, {59'000, "59 seconds ago"},
      {60'000, "1 minute ago"},   {119'000, "1 minute ago"},  {3'599'000, "59 minutes ago"},
      {7'200'000, "2 hours ago"}, {86'400'000, "1 day ago"},  {3 * 86'400'000ull, "3 days ago"},
  };
  std::uint64_t base = 1'000'000 * kSec;
  for (const auto& c : cases) EXPECT_EQ(util::format_age(base, base + c.span_ms * 1'000'000), c.text) << c.span_ms;
  EXPECT_EQ(util::format_age(base, base - kSec), "just now");
}

TEST(DurationText, FormatsAndNeverOverflowsAUnitByRounding) {
  struct Case {
    std::uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "0ms"},
      {400'000, "0ms"},
      {235'000'000, "235ms"},
      {999'000'000, "999ms"},
      {999'600'000, "1.00s"},  // rounds up out of milliseconds
      {1'000'000'000, "1.00s"},
      {1'234'000'000, "1.23s"},
      {59'999'000'000, "1m00.0s"},  // rounds up out of seconds
      {60 * kSec, "1m00.0s"},
      {125'300'000'000, "2m05.3s"},
      {119'970'000'000, "2m00.0s"},  // the remainder rounds up to a whole minute
      {3'600 * kSec, "60m00.0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_duration_ns(c.ns), c.text) << c.ns;
}

}  // namespace
