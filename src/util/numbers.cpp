/*
 * Whole-text decimal reads beyond the integers, a median, and saturating conversion of doubles to
 * 64-bit counts.
 */
#include "util/numbers.hpp"

#include <algorithm>
#include <limits>

namespace util {

std::optional<double> parse_real(std::string_view text) {
  // from_chars takes a "-" but not a "+"; one sign of either kind, no more.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A lone "+" leaves nothing and fails here; "1.5x" fails because from_chars stops short of the
  // end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_fraction_digits(std::string_view digits, unsigned places) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  // Pads with zeros or cuts to exactly `places` digits: "25" with 3 places is 250, and "1234" with
  // 2 places is 12.
  for (unsigned i = 0; i < places; ++i) value = value * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return value;
}

std::optional<std::uint64_t> median_u64(std::vector<std::uint64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  std::uint64_t a = values[mid - 1], b = values[mid];
  // Each value is halved before adding, so two values near 2^64 cannot wrap. The halves of two odd
  // values together lose 1, which is added back: 3 and 5 give 1 + 2 + 1 = 4.
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

std::uint64_t saturating_u64(double value) {
  // 2^64 is the first double past the largest 64-bit count.
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace util
