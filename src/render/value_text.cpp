#include "render/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "render/members.hpp"
#include "util/json.hpp"
#include "util/size.hpp"
#include "util/time.hpp"

namespace render {
namespace {

double number_of(const boost::json::value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  return static_cast<double>(value.get_uint64());
}

// Fraction dropped; negative and not-a-number are 0, too large the largest.
std::uint64_t saturating_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The shortest digits that read back as `x`, written out without an exponent:
// 42.0 gives "42", 2.5 "2.5", 1e20 "100000000000000000000", 1e-7 "0.0000001".
std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0";
  // The decimal point sits after digit number exponent + 1.
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string format_duration_ns(const boost::json::value& ns) { return format_duration_ns(unsigned_value(ns)); }

std::string format_duration_ns(std::optional<std::uint64_t> ns) {
  return ns ? util::format_duration_ns(*ns) : std::string("unavailable");
}

std::string format_bytes(const boost::json::value& bytes) { return format_bytes(unsigned_value(bytes)); }

std::string format_bytes(std::optional<std::uint64_t> bytes) {
  return bytes ? util::format_size(*bytes) : std::string("unavailable");
}

std::string format_metric_value(const boost::json::value& value, std::string_view unit) {
  if (!value.is_number()) return "unavailable";
  const double x = number_of(value);
  if (unit == "bytes") return util::format_size(saturating_count(x));
  if (unit == "ns") return util::format_duration_ns(saturating_count(x));
  if (unit == "ratio") return fmt::format("{:.0f}%", x * 100);
  return plain_decimal(x);
}

std::string value_text(const boost::json::value& value) {
  if (value.is_null()) return "unavailable";
  if (value.is_string()) return std::string(value.get_string());
  return util::json_compact(value);
}

std::string value_text(std::optional<std::uint64_t> count) {
  return count ? value_text(boost::json::value(*count)) : value_text(boost::json::value(nullptr));
}

std::string value_text(std::optional<double> number) {
  return number ? value_text(boost::json::value(*number)) : value_text(boost::json::value(nullptr));
}

std::string join_values(const boost::json::value& value) {
  const auto* array = value.if_array();
  if (!array) return {};
  return join_values(std::span(array->data(), array->size()));
}

std::string join_values(std::span<const boost::json::value> values) {
  std::string out;
  for (const auto& element : values) {
    if (&element != values.data()) out += ", ";
    out += value_text(element);
  }
  return out;
}

std::string package_at_version(const boost::json::value& record) {
  return package_label(member_text(record, "package"), member_text(record, "version"));
}

std::string package_label(std::string_view package, std::string_view version) {
  std::string out(package);
  if (!version.empty()) {
    out += '@';
    out += version;
  }
  return out;
}

}  // namespace render
