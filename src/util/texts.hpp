/*
 * Wall-clock, date-time, size, age and duration helpers over 64-bit nanosecond and byte counts.
 * Readers return an empty optional for text outside their grammar, and median_u64 does the same
 * for an empty list.
 */
#pragma once
// Wall-clock time, date-time texts, and size, age and duration texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::uint64_t now_unix_ns();
std::string format_rfc3339_ns(std::uint64_t ns);
std::optional<std::uint64_t> parse_rfc3339_ns(std::string_view text);
std::string format_size(std::uint64_t bytes);
std::optional<std::uint64_t> parse_size(std::string_view text);
std::optional<std::uint64_t> parse_duration_ns(std::string_view text);
std::string format_age(std::uint64_t earlier_ns, std::uint64_t later_ns);
std::string format_duration_ns(std::uint64_t ns);
std::optional<std::uint64_t> median_u64(std::vector<std::uint64_t> values);

}  // namespace util
