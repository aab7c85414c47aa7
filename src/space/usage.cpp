/*
 * Reads and writes usage.json, the cache's last measurement, as JSON in format 4. parse_usage
 * accepts a record only when the format matches and every required member is present and well
 * formed; load_usage and read_usage_json both go through it, so a damaged file reads as no record.
 * write_usage stores a collection's full count, with snapshot holds merged by snapshot.
 * write_first_usage stores the unmeasured record, with counted false. live_snapshot_holds keeps
 * only the holds that still count as space that will come back.
 */
#include "space/usage.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"

namespace space {

namespace {

// A hold stops counting one day after its entry was removed.
constexpr std::uint64_t kDayNs = 86'400'000'000'000;
// Any record in another format reads as no record.
constexpr std::uint64_t kFormat = 4;

std::filesystem::path usage_path(const std::filesystem::path& cache_dir) { return cache_dir / "usage.json"; }

// Every element must be a whole hold: one damaged element rejects the list.
std::optional<std::vector<SnapshotHold>> parse_snapshot_holds(const boost::json::array& holds) {
  std::vector<SnapshotHold> parsed;
  parsed.reserve(holds.size());
  for (const auto& element : holds) {
    auto snapshot = util::json_u64(element, "snapshot_ns");
    auto removed = util::json_u64(element, "removed_ns");
    auto bytes = util::json_u64(element, "bytes");
    if (!snapshot || !removed || !bytes) return std::nullopt;
    parsed.push_back({*snapshot, *removed, *bytes});
  }
  return parsed;
}

boost::json::object snapshot_hold_json(const SnapshotHold& hold) {
  boost::json::object object;
  object["snapshot_ns"] = hold.snapshot_ns;
  object["removed_ns"] = hold.removed_ns;
  object["bytes"] = hold.bytes;
  return object;
}

boost::json::array holds_json(const std::vector<SnapshotHold>& holds) {
  boost::json::array array;
  for (const auto& hold : holds) array.push_back(snapshot_hold_json(hold));
  return array;
}

// A failed write becomes a message that names the file.
util::Result<void> write_record(const std::filesystem::path& cache_dir, const boost::json::object& record) {
  const auto path = usage_path(cache_dir);
  if (auto written = util::write_json(path, record); !written)
    return util::fail(fmt::format("cannot record the count in {}: {}", util::os_to_string_lossy(path),
                                  util::error_text(written.error())));
  return {};
}

}  // namespace

std::optional<UsageRecord> parse_usage(const boost::json::value& value) {
  // A missing format reads as 0, which never matches.
  if (util::json_u64(value, "format").value_or(0) != kFormat) return std::nullopt;
  auto holds_array = util::json_array(value, "kept_by_snapshots");
  if (!holds_array) return std::nullopt;
  auto holds = parse_snapshot_holds(**holds_array);
  if (!holds) return std::nullopt;
  // window_ends_ns must be present: null means no window, and anything else must be an unsigned
  // number.
  const auto* window = util::json_member(value, "window_ends_ns");
  if (!window) return std::nullopt;
  std::optional<std::uint64_t> window_ends;
  if (!window->is_null()) {
    auto ends = util::json_u64(value, "window_ends_ns");
    if (!ends) return std::nullopt;
    window_ends = *ends;
  }
  auto scanned = util::json_u64(value, "scanned_ns");
  auto total = util::json_u64(value, "total_bytes");
  auto free = util::json_u64(value, "free_at_scan");
  auto unmet = util::json_bool(value, "unmet");
  // unmet must be a bool, not merely present.
  if (!scanned || !total || !free || !unmet) return std::nullopt;
  // Only an explicit false marks a record that counted nothing.
  const bool counted = util::json_bool(value, "counted").value_or(true);
  return UsageRecord{window_ends, std::move(*holds), *scanned, *total, *free, *unmet, counted};
}

// Returns the raw JSON only when it also parses as a record.
std::optional<boost::json::value> read_usage_json(const std::filesystem::path& cache_dir) {
  auto value = util::read_json_file(usage_path(cache_dir));
  if (!value || !parse_usage(*value)) return std::nullopt;
  return value;
}

std::optional<UsageRecord> load_usage(const std::filesystem::path& cache_dir) {
  auto value = util::read_json_file(usage_path(cache_dir));
  if (!value) return std::nullopt;
  return parse_usage(*value);
}

// Keeps a hold only while less than a day has passed since its removal and its snapshot is still
// listed in `snapshots`. Example: removed 23 hours ago with the snapshot listed, it is kept;
// removed 25 hours ago, it is dropped.
std::vector<SnapshotHold> live_snapshot_holds(const std::vector<SnapshotHold>& holds, std::uint64_t now_ns,
                                              const std::vector<std::uint64_t>& snapshots) {
  std::vector<SnapshotHold> live;
  for (const auto& hold : holds) {
    if (now_ns >= util::saturating_add(hold.removed_ns, kDayNs)) continue;
    if (std::find(snapshots.begin(), snapshots.end(), hold.snapshot_ns) == snapshots.end()) continue;
    live.push_back(hold);
  }
  return live;
}

// A map keyed by snapshot gives the ascending order. A repeated snapshot adds its bytes,
// saturating, and keeps the earlier removal time. Example: (5, 100, 10) and (5, 80, 7) become (5,
// 80, 17).
std::vector<SnapshotHold> merge_snapshot_holds(std::vector<SnapshotHold> holds) {
  std::map<std::uint64_t, SnapshotHold> by_snapshot;
  for (const auto& hold : holds) {
    auto [at, inserted] = by_snapshot.try_emplace(hold.snapshot_ns, hold);
    if (inserted) continue;
    at->second.bytes = util::saturating_add(at->second.bytes, hold.bytes);
    at->second.removed_ns = std::min(at->second.removed_ns, hold.removed_ns);
  }
  std::vector<SnapshotHold> merged;
  merged.reserve(by_snapshot.size());
  for (auto& [snapshot, hold] : by_snapshot) merged.push_back(hold);
  return merged;
}

// A stable sort by kind keeps equal kinds in their input order. Kinds with a zero count are left
// out, and a later count of the same kind name overwrites the earlier member.
boost::json::object by_kind_json(const std::vector<KindCount>& counts) {
  std::vector<KindCount> sorted = counts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const KindCount& a, const KindCount& b) { return a.kind < b.kind; });
  boost::json::object object;
  for (const auto& count : sorted) {
    if (count.count == 0) continue;
    boost::json::object member;
    member["count"] = count.count;
    member["bytes"] = count.bytes;
    object[kind_name(count.kind)] = std::move(member);
  }
  return object;
}

util::Result<void> write_usage(const std::filesystem::path& cache_dir, const FullUsage& usage) {
  boost::json::object record;
  record["format"] = kFormat;
  record["scanned_ns"] = usage.scanned_ns;
  record["total_bytes"] = usage.total_bytes;
  record["free_at_scan"] = usage.free_at_scan;
  record["kept_by_snapshots"] = holds_json(merge_snapshot_holds(usage.kept_by_snapshots));
  record["fs_total"] = usage.fs_total;
  record["max_bytes"] = usage.bounds.max_bytes;
  record["min_free"] = usage.bounds.min_free;
  auto by_kind = by_kind_json(usage.by_kind);
  // When downloads bytes are set, their entry replaces any counted entry for that kind, with count
  // 2 and those bytes.
  if (usage.downloads_bytes) {
    boost::json::object downloads;
    downloads["count"] = 2;
    downloads["bytes"] = *usage.downloads_bytes;
    // Assigning an existing member replaces it where it stands.
    by_kind[kind_name(StorageKind::CrateAndGitDownloads)] = std::move(downloads);
  }
  record["by_kind"] = std::move(by_kind);
  // counted true marks a measured record, unlike the first record.
  record["counted"] = true;
  record["unmet"] = usage.unmet;
  // The member is always written, as null when there is no window, because parse_usage rejects a
  // record without it.
  if (usage.window_ends_ns)
    record["window_ends_ns"] = *usage.window_ends_ns;
  else
    record["window_ends_ns"] = nullptr;
  return write_record(cache_dir, record);
}

// The first record has zero total bytes, no holds and counted false. It has no bounds or by_kind,
// yet it carries every member parse_usage requires.
util::Result<void> write_first_usage(const std::filesystem::path& cache_dir, std::uint64_t now_ns, std::uint64_t free) {
  boost::json::object record;
  record["format"] = kFormat;
  record["scanned_ns"] = now_ns;
  record["total_bytes"] = 0;
  record["free_at_scan"] = free;
  record["kept_by_snapshots"] = boost::json::array();
  record["counted"] = false;
  record["unmet"] = false;
  record["window_ends_ns"] = nullptr;
  return write_record(cache_dir, record);
}

}  // namespace space
