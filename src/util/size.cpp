#include "util/size.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/numbers.hpp"
#include "util/strings.hpp"

namespace util {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, units[unit]);
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  text = trim(text);
  std::size_t end = text.find_first_not_of("0123456789.");
  if (end == std::string_view::npos) end = text.size();
  std::string_view number = text.substr(0, end);
  // Digits and points only, so the reader sees no sign, exponent or word.
  if (std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
  std::string unit = ascii_lower(trim(text.substr(end)));
  double factor;
  if (unit.empty() || unit == "b")
    factor = 1;
  else if (unit == "k" || unit == "kb" || unit == "kib")
    factor = 1024.0;
  else if (unit == "m" || unit == "mb" || unit == "mib")
    factor = 1024.0 * 1024;
  else if (unit == "g" || unit == "gb" || unit == "gib")
    factor = 1024.0 * 1024 * 1024;
  else if (unit == "t" || unit == "tb" || unit == "tib")
    factor = 1024.0 * 1024 * 1024 * 1024;
  else
    return std::nullopt;
  auto value = parse_real(number);
  if (!value) return std::nullopt;
  return saturating_u64(*value * factor);
}

}  // namespace util
