/*
 * Pins down the strict decimal parsers and the median helper: text is accepted only as plain
 * digits with an optional sign, and it fails as nullopt on spaces, hex, separators, exponents in
 * integers and values out of range.
 */
#include "util/numbers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Each text is parsed as both signed 64-bit and unsigned 32-bit. Any minus sign fails for the
// unsigned type, even on -0. 4294967296 is one past the 32-bit maximum, and 9223372036854775808 is
// one past the signed 64-bit maximum.
TEST(DecimalNumbers, IntegersAreDigitsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint32_t> u32;
  } cases[] = {
      {"0", 0, 0u},
      {"07", 7, 7u},
      {"+7", 7, 7u},
      {"-0", 0, std::nullopt},
      {"-7", -7, std::nullopt},
      {"4294967296", 4'294'967'296, std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::parse_integer<std::int64_t>(c.text), c.i64) << c.text;
    EXPECT_EQ(util::parse_integer<std::uint32_t>(c.text), c.u32) << c.text;
  }
}

TEST(DecimalNumbers, RealsInTheUsualDecimalNotationOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"2e3", 2000.0},
      {"1E-1", 0.1},
      {"10", 10.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"0x10", std::nullopt},
      {"0x1p4", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_real(c.text), c.value) << c.text;
  // NaN never compares equal, so it is checked with isnan; value_or(0) makes a failed parse fail
  // the check.
  EXPECT_TRUE(std::isnan(util::parse_real("nan").value_or(0)));
}

TEST(DecimalNumbers, FractionDigitsScaleToTheirPlace) {
  // "5" in 9 places is 0.5 times 10^9, giving 500000000; any digit past the ninth is dropped.
  EXPECT_EQ(util::parse_fraction_digits("5", 9), 500'000'000u);
  EXPECT_EQ(util::parse_fraction_digits("000000001", 9), 1u);
  EXPECT_EQ(util::parse_fraction_digits("1234567899", 9), 123'456'789u);  // cut, not rounded
  EXPECT_EQ(util::parse_fraction_digits("", 9), std::nullopt);
  EXPECT_EQ(util::parse_fraction_digits("1a", 9), std::nullopt);
  EXPECT_EQ(util::parse_fraction_digits("-1", 9), std::nullopt);
}

// {1, 2} gives (1+2)/2 floored to 1, and {4, 1, 3, 2} sorts to middle values 2 and 3, giving 2;
// {max, max} must still give max, so the two middle values cannot simply be summed in 64 bits.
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
