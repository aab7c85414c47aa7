#pragma once
// The run report's `artifacts`: the storage inventory of the session's build
// directories, one report per directory as the inventory scanned it, or null
// when no inventory was taken (the report's notes say why).
//
//   [ { "root", ..., "logical_bytes", "allocated_bytes", ...,
//       "gc_plan": { ..., "stale_days", "candidate_groups", "candidate_bytes",
//                    ... }, ... } ]
//
// The inventory report is the inventory's own record; the run hands each one
// on whole and reads only the members named above.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace store {

// One build directory's inventory report.
struct DirectoryInventory {
  // As the inventory gave it, kept whole: the renderer of inventories shows
  // all of it, a damaged element as it stands.
  boost::json::value report;

  // "" when the report has no text `root`.
  std::string root() const;
  // Nothing when the member is missing or no unsigned number.
  std::optional<std::uint64_t> logical_bytes() const;
  std::optional<std::uint64_t> allocated_bytes() const;
  // Of the report's dry-run plan.
  std::optional<std::uint64_t> stale_days() const;
  std::optional<std::uint64_t> candidate_groups() const;
  std::optional<std::uint64_t> candidate_bytes() const;

  bool operator==(const DirectoryInventory&) const = default;
};

struct ArtifactsSection {
  // Nothing when no inventory was taken.
  std::optional<std::vector<DirectoryInventory>> directories;

  bool operator==(const ArtifactsSection&) const = default;
};

// The array of the reports, or null.
boost::json::value serialize(const ArtifactsSection& section);

// A value that is no array reads as no inventory; every element of an array
// is a directory's report, whatever it holds.
ArtifactsSection parse_artifacts_section(const boost::json::value& value);

}  // namespace store
