#pragma once
// Cargo's human-readable standard-error lines as structured values. Cargo
// runs with term.progress.when="always", term.progress.width=1000 and
// term.unicode=false, so its status, bar and fetch lines arrive in a stable
// ASCII form. Pure functions of one line: they never fail, never allocate,
// and every field is a slice of the input.

#include <cstdint>
#include <optional>
#include <string_view>

namespace cargo_lines {

struct CargoLine {
  enum class Kind { Count, Activity, Status, Other };
  Kind kind = Kind::Other;
  std::string_view word;               // Count, Activity, Status
  std::uint64_t done = 0, total = 0;   // Count
  std::optional<std::uint64_t> count;  // Activity
  std::string_view text;               // Count, Activity
  std::string_view rest;               // Status
  std::string_view line;               // Other: the input unchanged
};

CargoLine parse_status_line(std::string_view line);

struct PackageVersion {
  std::string_view name, version;
};
// "foo v0.1.0 (C:\w\foo)" gives foo and 0.1.0.
std::optional<PackageVersion> parse_package_version(std::string_view rest);

struct VersionChange {
  std::string_view name, old_version, new_version;
};
// "foo v1.0.130 -> v1.0.131" gives foo, 1.0.130 and 1.0.131.
std::optional<VersionChange> parse_version_change(std::string_view rest);

struct FetchCounts {
  std::uint64_t complete = 0, pending = 0;
};
// The two parts of "N complete; M pending" around " complete; ".
std::optional<FetchCounts> parse_fetch_counts(std::string_view before, std::string_view after);

}  // namespace cargo_lines
