#pragma once
// The inventory of one build directory: what it holds by category and by
// how safely it could go, the errors met, the sessions that may be writing
// into it, and a dry-run plan of the stale output. It never changes the
// directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "inventory/classify.hpp"
#include "inventory/usage_maps.hpp"
#include "util/layout.hpp"

namespace inventory {

struct InventoryOptions {
  std::optional<std::uint64_t> size_target;
  std::uint64_t stale_days = 30;
  std::uint64_t now_ns = 0;
};

inline constexpr std::size_t kMaxErrorSamples = 20;
inline constexpr std::size_t kMaxCandidates = 200;

// One group of files judged as a whole.
struct InventoryGroup {
  Category category;
  std::string group;
  std::uint64_t files = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t newest_ns = 0;
  std::uint64_t shared_outside_bytes = 0;
};

// A candidate of the plan: the group and its record.
struct InventoryCandidate {
  std::uint64_t allocated_bytes = 0;
  std::string group;
  boost::json::object record;
};

// Largest first, then by group text; stable.
void sort_by_allocated_bytes(std::vector<InventoryCandidate>& candidates);

// Cargo's build directory, then its target directory when that is another
// place: those of the two that exist.
std::vector<std::filesystem::path> build_directories(const std::optional<std::filesystem::path>& build_dir,
                                                     const std::optional<std::filesystem::path>& target_dir);

// The report of `root`. `sessions` are the markers of the running sessions
// of the program (the caller's own, by its pid, does not count): any other
// blocks the plan. Never fails: every problem becomes an error of the report.
boost::json::object scan_build_dir(const std::filesystem::path& root, const UnitUsageMaps& usage,
                                   const InventoryOptions& options, const std::vector<boost::json::value>& sessions);

// The same, with the running sessions read from the home.
boost::json::object scan_build_dir(const std::filesystem::path& root, const UnitUsageMaps& usage,
                                   const InventoryOptions& options, const util::Layout& layout);

}  // namespace inventory
