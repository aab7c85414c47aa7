#include "util/texts.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kSec = 1'000'000'000ull;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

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
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_rfc3339_ns(c.text), c.ns) << c.text;
  EXPECT_EQ(util::parse_rfc3339_ns("2024-02-30T00:00:00.000Z"), util::parse_rfc3339_ns("2024-03-01T00:00:00.000Z"));
  std::uint64_t t = 1'734'000'000 * kSec + 987'654'321;
  EXPECT_EQ(util::parse_rfc3339_ns(util::format_rfc3339_ns(t)), t - 654'321);
}

TEST(SizeText, FormatsInBinaryUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},   {1048576, "1.0 MiB"},   {1048575, "1024.0 KiB"},
      {2048 * 1024 * kGiB, "2048.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_size(c.bytes), c.text) << c.bytes;
}

TEST(SizeText, ParsesUnitsAsPowersOf1024) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"40GiB", 40 * kGiB}, {"40 gib", 40 * kGiB}, {"40g", 40 * kGiB}, {"40 GB", 40 * kGiB},
      {"1.5k", 1536},       {"100", 100},          {" 5. kb ", 5120}, {".5k", 512},
      {"10%", std::nullopt}, {"auto", std::nullopt}, {"", std::nullopt}, {"5 PiB", std::nullopt},
      {".", std::nullopt},  {"1.2.3", std::nullopt},
      {"99999999999999999999t", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_size(c.text), c.bytes) << c.text;
}

TEST(DurationText, ParsesSuffixes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ns;
  } cases[] = {
      {"90m", 5'400 * kSec}, {"600s", 600 * kSec}, {"8h", 28'800 * kSec}, {"250ms", 250'000'000},
      {"1.5s", 1'500'000'000}, {"42", 42}, {"7ns", 7}, {"2e3ms", 2 * kSec},
      {"-1s", std::nullopt}, {"1H", std::nullopt}, {"s", std::nullopt}, {"", std::nullopt}, {"nan", std::nullopt},
      {"infs", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_duration_ns(c.text), c.ns) << c.text;
}

TEST(AgeText, ChoosesTheLargestWholeUnit) {
  struct Case {
    std::uint64_t span_ms;
    const char* text;
  } cases[] = {
      {9'900, "just now"},           {10'000, "10 seconds ago"},   {59'000, "59 seconds ago"},
      {60'000, "1 minute ago"},      {119'000, "1 minute ago"},    {3'599'000, "59 minutes ago"},
      {7'200'000, "2 hours ago"},    {86'400'000, "1 day ago"},    {3 * 86'400'000ull, "3 days ago"},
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

TEST(Median, TakesTheMiddleOrTheFlooredMean) {
  EXPECT_EQ(util::median_u64({3, 1, 2}), 2u);
  EXPECT_EQ(util::median_u64({1, 2}), 1u);
  EXPECT_EQ(util::median_u64({4, 1, 3, 2}), 2u);
  EXPECT_EQ(util::median_u64({7}), 7u);
  EXPECT_EQ(util::median_u64({}), std::nullopt);
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(util::median_u64({max, max}), max);
}

}  // namespace
