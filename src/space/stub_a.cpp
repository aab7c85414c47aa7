// Placeholder bodies until the bounds, usage record, log and schedule land.
#include "space/bounds.hpp"
#include "space/gc_log.hpp"
#include "space/kinds.hpp"
#include "space/schedule.hpp"
#include "space/usage.hpp"

namespace space {

// Gives the empty name for every kind.
std::string_view kind_name(StorageKind) { return ""; }
std::optional<StorageKind> kind_from_name(std::string_view) { return std::nullopt; }
// Gives value-initialized bounds, whatever the settings and volume.
CacheBounds cache_bounds(const config::EffectiveSettings&, const VolumeSpace&) { return {}; }
std::uint64_t bound_from_setting(std::string_view, std::uint64_t, const AutoRule&) { return 0; }
// Both free-space queries fail with "not yet". Then start_background_gc_if_due returns that error,
// and collect_if_disk_nearly_full returns nothing.
util::Result<VolumeSpace> free_space(const std::filesystem::path&) { return util::fail("not yet"); }
util::Result<VolumeSpace> free_space_near(const std::filesystem::path&) { return util::fail("not yet"); }
// Reports zero free and zero total bytes as a success.
util::IoResult<std::pair<std::uint64_t, std::uint64_t>> volume_free_and_total(const std::filesystem::path&) {
  return std::pair<std::uint64_t, std::uint64_t>{0, 0};
}
// No two paths are ever on the same volume.
bool same_volume(const std::filesystem::path&, const std::filesystem::path&) { return false; }
std::optional<UsageRecord> parse_usage(const boost::json::value&) { return std::nullopt; }
// No record is ever found, so cache_is_new depends only on whether the areas exist.
std::optional<UsageRecord> load_usage(const std::filesystem::path&) { return std::nullopt; }
std::optional<boost::json::value> read_usage_json(const std::filesystem::path&) { return std::nullopt; }
// No hold survives, so the expected free space equals the volume's free space.
std::vector<SnapshotHold> live_snapshot_holds(const std::vector<SnapshotHold>&, std::uint64_t,
                                              const std::vector<std::uint64_t>&) {
  return {};
}
// Holds come back unmerged, in their given order.
std::vector<SnapshotHold> merge_snapshot_holds(std::vector<SnapshotHold> holds) { return holds; }
boost::json::object by_kind_json(const std::vector<KindCount>&) { return {}; }
// Both writes report success without writing anything.
util::Result<void> write_usage(const std::filesystem::path&, const FullUsage&) { return {}; }
util::Result<void> write_first_usage(const std::filesystem::path&, std::uint64_t, std::uint64_t) { return {}; }
// No log line is ever current, reading finds no lines, and appending succeeds without writing.
bool is_current_gc_log_line(std::string_view) { return false; }
bool is_current_gc_log_line(const boost::json::value&) { return false; }
std::vector<boost::json::value> read_gc_log(const std::filesystem::path&, std::size_t) { return {}; }
util::Result<void> append_gc_log(const std::filesystem::path&, const boost::json::object&) { return {}; }
// A collection is never due, so no background collection starts.
bool collection_due(const std::filesystem::path&, const CacheBounds&, const VolumeSpace&, std::uint64_t) {
  return false;
}
std::uint64_t expected_free_bytes(const std::filesystem::path&, const VolumeSpace& volume, std::uint64_t) {
  return volume.free;
}
// No foreground collection runs.
std::optional<util::Result<CollectionOutcome>> collect_if_disk_nearly_full(const config::EffectiveSettings&,
                                                                           const std::filesystem::path&) {
  return std::nullopt;
}
util::Result<bool> start_background_gc_if_due(const config::EffectiveSettings&, const std::filesystem::path&,
                                              const std::filesystem::path&) {
  return false;
}
// No collection is ever seen as running.
bool collection_running(const std::filesystem::path&) { return false; }

}  // namespace space
