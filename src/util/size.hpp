#pragma once
// Sizes in bytes as texts, in units of 1024, written and read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// "512 B", "1.5 KiB", ... up to TiB, one decimal.
std::string format_size(std::uint64_t bytes);

// A decimal number (digits and at most one point) and an optional unit:
// b, k/kb/kib, m/mb/mib, g/gb/gib, t/tb/tib in any case, all powers of 1024.
// Truncated to whole bytes, saturating at the largest 64-bit count.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace util
