/*
 * Decides when the cache is collected and starts the collection. Before a command,
 * collect_if_disk_nearly_full collects in the foreground, within a ten-second budget, only when
 * expected free space is below a quarter of the minimum-free bound and gc.lock can be taken. After
 * a command, start_background_gc_if_due asks collection_due and, when the lock is free, spawns a
 * detached "gc --background" child that logs to gc.log. Both read the usage record, whose live
 * snapshot holds count as free space that will come back. A brand new cache first gets an
 * unmeasured record, and kProcessStartNs tells later commands that this record measured nothing.
 */
#include "space/schedule.hpp"

#include <chrono>

#include <fmt/format.h>

#include "proc.hpp"
#include "resolve/resolve.hpp"
#include "space/usage.hpp"
#include "util/files.hpp"
#include "util/lock.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace space {

namespace {

// One day in nanoseconds: a measurement this old makes a collection due whatever the size.
constexpr std::uint64_t kDayNs = 86'400'000'000'000;
// After a record marked unmet, collection_due answers false until this long past that record's
// scan time.
constexpr std::uint64_t kRetryAfterUnmetNs = 900'000'000'000;  // 15 minutes
// Added to the steady clock when the foreground collection starts, giving its deadline.
constexpr auto kForegroundBudget = std::chrono::seconds(10);

// Uses symlink_status, so a dangling symlink still counts as something; an error reads as nothing
// there.
bool names_anything(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// When this command began: the first usage record it writes itself leaves
// nothing due before it ends.
const std::uint64_t kProcessStartNs = util::now_unix_ns();

// Whether no cache area has been made yet: then the first command writes the
// first usage record, so that its own due test finds nothing due.
bool cache_is_new(const std::filesystem::path& cache_dir) {
  // Any existing area means the cache was already used, so it is not new even without a record.
  for (const char* area : {"builds", "artifacts", "drivers", "src"})
    if (names_anything(cache_dir / area)) return false;
  return !load_usage(cache_dir);
}

}  // namespace

// Gives up quietly when the cache is not new, free space cannot be read or the directory cannot be
// made; a failed write is discarded too.
void record_first_usage_if_new(const std::filesystem::path& cache_dir) {
  if (!cache_is_new(cache_dir)) return;
  auto volume = free_space_near(cache_dir);
  if (!volume) return;
  if (!util::ensure_dir(cache_dir)) return;
  (void)write_first_usage(cache_dir, util::now_unix_ns(), volume->free);
}

std::filesystem::path gc_lock_path(const std::filesystem::path& cache_dir) { return cache_dir / "gc.lock"; }

// Without a usage record this is the volume's free space. Otherwise each live snapshot hold adds
// its bytes, with a saturating add that stops at the largest value instead of wrapping.
std::uint64_t expected_free_bytes(const std::filesystem::path& cache_dir, const VolumeSpace& volume,
                                  std::uint64_t now_ns) {
  auto usage = load_usage(cache_dir);
  if (!usage) return volume.free;
  std::uint64_t free = volume.free;
  for (const auto& hold : live_snapshot_holds(usage->kept_by_snapshots, now_ns, volume.snapshots))
    free = util::saturating_add(free, hold.bytes);
  return free;
}

// The tests run in order: the unmet retry wait, then low free space, which makes it due on its
// own, then the unmeasured record, then the day-old scan, then the size bound.
bool collection_due(const std::filesystem::path& cache_dir, const CacheBounds& bounds, const VolumeSpace& volume,
                    std::uint64_t now_ns) {
  auto usage = load_usage(cache_dir);
  // A collection that could not meet the bounds is not retried at once.
  if (usage && usage->unmet && now_ns < util::saturating_add(usage->scanned_ns, kRetryAfterUnmetNs)) return false;
  if (expected_free_bytes(cache_dir, volume, now_ns) < bounds.min_free) return true;
  // The first record measured nothing: once the command that wrote it has
  // ended, the cache is due as without a record, until a collection counts it.
  if (!usage || (!usage->counted && usage->scanned_ns < kProcessStartNs)) return names_anything(cache_dir);
  // Every byte the volume lost since the measurement counts as the cache's growth.
  const std::uint64_t growth = usage->free_at_scan > volume.free ? usage->free_at_scan - volume.free : 0;
  // Growth is already computed, but age alone is enough here.
  if (now_ns >= util::saturating_add(usage->scanned_ns, kDayNs)) return true;
  if (util::saturating_add(usage->total_bytes, growth) <= bounds.max_bytes) return false;
  // Over the bound, it is due without a window, once the window has ended, or when growth alone is
  // over a tenth of max_bytes. Example: max_bytes 10 GB, total 9 GB, growth 2 GB gives 11 GB over
  // the bound, and 2 GB is over 1 GB, so it is due.
  return !usage->window_ends_ns || now_ns >= *usage->window_ends_ns || growth > bounds.max_bytes / 10;
}

// The same, with this process's own environment.
std::optional<util::Result<CollectionOutcome>> collect_if_disk_nearly_full(const config::EffectiveSettings& settings,
                                                                           const std::filesystem::path& cache_dir) {
  return collect_if_disk_nearly_full(settings, cache_dir, util::process_environment());
}

std::optional<util::Result<CollectionOutcome>> collect_if_disk_nearly_full(const config::EffectiveSettings& settings,
                                                                           const std::filesystem::path& cache_dir,
                                                                           const util::Environment& env) {
  // This may create the cache directory, so the existence test after it can pass for a cache this
  // call just made.
  record_first_usage_if_new(cache_dir);
  std::error_code ec;
  if (!std::filesystem::exists(cache_dir, ec)) return std::nullopt;
  // A failure to read the volume skips the collection; it does not report an error.
  auto volume = free_space(cache_dir);
  if (!volume) return std::nullopt;
  const auto bounds = cache_bounds(settings, *volume);
  const std::uint64_t now = util::now_unix_ns();
  // Example: min_free 8 GB collects only when less than 2 GB is expected to be free.
  if (expected_free_bytes(cache_dir, *volume, now) >= bounds.min_free / 4) return std::nullopt;
  auto lock = util::try_lock_exclusive(gc_lock_path(cache_dir));
  // A lock error and a busy lock both mean no collection. `lock` lives until the return below, so
  // it stays held while collect runs.
  if (!lock || std::holds_alternative<util::Busy>(*lock)) return std::nullopt;
  // The optional arguments are left empty, and the deadline is ten seconds from now.
  return collect(cache_dir, std::nullopt, bounds, std::nullopt, false,
                 std::chrono::steady_clock::now() + kForegroundBudget, env);
}

// False, not an error, when gc is "off", nothing is due or another process holds the lock. Errors
// come from reading free space, making the directory, the lock test, opening the log or spawning.
util::Result<bool> start_background_gc_if_due(const config::EffectiveSettings& settings,
                                              const std::filesystem::path& cache_dir,
                                              const std::filesystem::path& program) {
  // Only the exact text "off" disables it.
  if (config::get_text(settings, config::Key::CacheGc) == "off") return false;
  auto volume = free_space_near(cache_dir);
  if (!volume) return util::fail(volume.error());
  const auto bounds = cache_bounds(settings, *volume);
  if (!collection_due(cache_dir, bounds, *volume, util::now_unix_ns())) return false;
  // The directory is made before the lock test because gc.lock lives inside it.
  if (auto made = util::ensure_dir(cache_dir); !made) return util::fail(util::error_text(made.error()));
  {
    // Only tested here: the background process takes the lock itself.
    auto lock = util::try_lock_exclusive(gc_lock_path(cache_dir));
    if (!lock) return util::fail(util::error_text(lock.error()));
    if (std::holds_alternative<util::Busy>(*lock)) return false;
  }
  // The probe lock's scope has closed by now, so the child is free to take gc.lock.
  auto log = proc::open_log(cache_dir / "gc.log");
  if (!log) return util::fail(util::error_text(log.error()));
  auto command = resolve::hidden_command_args(program);
  command.arg("gc").arg("--background");
  command.cwd = cache_dir;
  // The child gets the same size settings through its environment, so it works from the bounds
  // judged here.
  command.set_env("ZELKO_CACHE_MAX_SIZE", config::get_text(settings, config::Key::CacheMaxSize));
  command.set_env("ZELKO_CACHE_MIN_FREE", config::get_text(settings, config::Key::CacheMinFree));
  if (auto started = proc::spawn_detached(command, log->get()); !started)
    return util::fail(
        fmt::format("cannot start {}: {}", util::os_to_string_lossy(program), util::error_text(started.error())));
  return true;
}

// A missing or non-regular lock file means no collection. Otherwise only a busy answer to an
// exclusive try counts as running, and a lock error counts as not running.
bool collection_running(const std::filesystem::path& cache_dir) {
  const auto path = gc_lock_path(cache_dir);
  if (!util::names_regular_file(path)) return false;
  auto lock = util::try_lock_exclusive(path);
  return lock && std::holds_alternative<util::Busy>(*lock);
}

}  // namespace space
