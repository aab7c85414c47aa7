#pragma once
// `<cache>/usage.json`: the last measurement of the cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "space/bounds.hpp"
#include "space/kinds.hpp"
#include "util/error.hpp"

namespace space {

struct SnapshotHold {
  std::uint64_t snapshot_ns = 0;
  std::uint64_t removed_ns = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SnapshotHold&) const = default;
};

struct UsageRecord {
  std::optional<std::uint64_t> window_ends_ns;
  std::vector<SnapshotHold> kept_by_snapshots;
  std::uint64_t scanned_ns = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_at_scan = 0;
  bool unmet = false;
  // False only in the first record, which measured nothing of the cache.
  bool counted = true;
};

struct KindCount {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  StorageKind kind{};
};

// What a collection writes (format 4).
struct FullUsage {
  std::uint64_t scanned_ns = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_at_scan = 0;
  std::vector<SnapshotHold> kept_by_snapshots;
  std::uint64_t fs_total = 0;
  CacheBounds bounds;
  std::vector<KindCount> by_kind;
  std::optional<std::uint64_t> downloads_bytes;  // "crate and git downloads", set last
  bool unmet = false;
  std::optional<std::uint64_t> window_ends_ns;
};

std::optional<UsageRecord> parse_usage(const boost::json::value& value);
std::optional<UsageRecord> load_usage(const std::filesystem::path& cache_dir);
std::optional<boost::json::value> read_usage_json(const std::filesystem::path& cache_dir);
std::vector<SnapshotHold> live_snapshot_holds(const std::vector<SnapshotHold>& holds, std::uint64_t now_ns,
                                              const std::vector<std::uint64_t>& snapshots);
// Holds with the same snapshot merged, in ascending snapshot order.
std::vector<SnapshotHold> merge_snapshot_holds(std::vector<SnapshotHold> holds);
boost::json::object by_kind_json(const std::vector<KindCount>& counts);

util::Result<void> write_usage(const std::filesystem::path& cache_dir, const FullUsage& usage);
util::Result<void> write_first_usage(const std::filesystem::path& cache_dir, std::uint64_t now_ns, std::uint64_t free);

}  // namespace space
