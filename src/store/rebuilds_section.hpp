#pragma once
// The run report's `rebuilds`: why each unit a session did not find fresh
// had to be built, costliest first, and the totals by reason.
//
//   { "summary": { "units_compiled", "previously_known", "known_units_in_index",
//                  "invalidated_ratio" (a number with three decimals, or null),
//                  "rebuild_time_of_known_units_ns",
//                  "by_reason": { REASON: {"units", "time_ns"} } },
//     "units": [ { "unit_id", "logical_key", "package", "version", "kind", "mode",
//                  "reason", "detail", "differing": [text], "evidence": [text],
//                  "confidence", "cost_ns" } ] }

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// One rebuilt unit. Members the writer always gives read as absent when a
// stored row lacks them or holds another type, so that a reader can tell a
// missing member from an empty one.
struct RebuildRow {
  std::optional<std::string> unit_id;
  std::optional<std::string> logical_key;
  std::optional<std::string> package;
  std::optional<std::string> version;
  std::optional<std::string> kind;
  std::optional<std::string> mode;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::vector<std::string> differing;
  std::vector<std::string> evidence;
  std::optional<std::string> confidence;
  std::optional<std::uint64_t> cost_ns;

  bool operator==(const RebuildRow&) const = default;
};

struct ReasonTotals {
  std::uint64_t units = 0;
  std::uint64_t time_ns = 0;

  bool operator==(const ReasonTotals&) const = default;
};

struct RebuildsSummary {
  std::uint64_t units_compiled = 0;
  std::uint64_t previously_known = 0;
  std::uint64_t known_units_in_index = 0;
  std::optional<double> invalidated_ratio;
  std::uint64_t rebuild_time_of_known_units_ns = 0;
  // In stored order.
  std::vector<std::pair<std::string, ReasonTotals>> by_reason;

  bool operator==(const RebuildsSummary&) const = default;
};

struct RebuildsSection {
  RebuildsSummary summary;
  std::vector<RebuildRow> units;

  bool operator==(const RebuildsSection&) const = default;
};

boost::json::object serialize(const RebuildRow& row);
boost::json::object serialize(const RebuildsSection& section);

// Counts that are missing or of another type read as 0, rows and reasons
// that are no objects as rows and totals with nothing in them; a value that
// is no object reads as an empty section.
RebuildsSection parse_rebuilds_section(const boost::json::value& value);

}  // namespace store
