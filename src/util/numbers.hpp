#pragma once
// Reading decimal numbers, the one way for every text the program takes in:
// std::from_chars over the whole text, so no locale, white space, base
// prefix or trailing text changes what a number means. An optional single
// "+" may come first, as every number the program reads allows.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace util {

// Decimal digits (one or more) in the range of T; a "-" only for a signed T.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number: an optional sign, digits with an optional
// fraction ("5.", ".5"), an optional exponent; the spellings inf and nan too.
// Nothing beyond the range of a double.
std::optional<double> parse_real(std::string_view text);

// Decimal fraction digits (the part after a point) as a count of units of
// 10^-places: "5" with 9 places is 500,000,000. Digits past `places` are
// cut, as a clock cuts what it cannot show. Nothing unless all are digits.
std::optional<std::uint64_t> parse_fraction_digits(std::string_view digits, unsigned places);

std::optional<std::uint64_t> median_u64(std::vector<std::uint64_t> values);

// A double as a 64-bit count: truncated toward zero, saturating at the
// largest count; below zero and nan are 0.
std::uint64_t saturating_u64(double value);

// a + b, or the largest count when the sum would wrap: sums of durations and
// sizes read from damaged records must never come out small.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// a - b, or 0 when b is the larger.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace util
