#pragma once
// The collection of the cache: what goes, against the bounds, and its record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "space/bounds.hpp"
#include "space/downloads.hpp"
#include "space/entry.hpp"
#include "space/kinds.hpp"
#include "space/removal.hpp"
#include "space/usage.hpp"
#include "util/error.hpp"

namespace space {

struct RemovalReason {
  enum class Class : std::uint8_t { NothingCouldUseIt = 0, BoundsNeededRoom = 1, Cargo = 2 };
  Class what = Class::NothingCouldUseIt;
  std::string text;           // the classification's reason, or Cargo's text
  std::uint64_t idle_ns = 0;  // for the bounds
};

// "nothing could use it", "the bounds needed room", "Cargo".
std::string_view removal_class_text(RemovalReason::Class what);
std::string fmt_removal_reason(const RemovalReason& reason);

struct RemovedEntry {
  RemovalReason reason;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  StorageKind kind{};
};

struct LeftEntry {
  std::string why;
  std::optional<std::filesystem::path> path;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  StorageKind kind{};
};

struct CollectionOutcome {
  std::optional<std::uint64_t> window_ends_ns;
  std::vector<RemovedEntry> removed;
  std::vector<LeftEntry> left;
  std::optional<std::string> cargo_left;
  std::optional<std::string> failed;
  std::uint64_t before_bytes = 0;
  std::uint64_t after_bytes = 0;
  std::uint64_t free_counted = 0;
  std::uint64_t kept_by_snapshots = 0;
  bool deadline_reached = false;
  bool unmet = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// The caller holds `<cache>/gc.lock`.
util::Result<CollectionOutcome> collect(const std::filesystem::path& cache_dir,
                                        const std::optional<DownloadsCargo>& downloads, const CacheBounds& bounds,
                                        std::optional<std::uint64_t> target_bytes, bool dry_run,
                                        std::optional<Deadline> deadline);
// The same with the user's home `env` names, where a build directory's
// workspace checkout ends.
util::Result<CollectionOutcome> collect(const std::filesystem::path& cache_dir,
                                        const std::optional<DownloadsCargo>& downloads, const CacheBounds& bounds,
                                        std::optional<std::uint64_t> target_bytes, bool dry_run,
                                        std::optional<Deadline> deadline, const util::Environment& env);

void note_left(std::vector<LeftEntry>& left, const CacheEntry& entry, std::string reason, std::string_view class_text);
void note_failure(CollectionOutcome& outcome, std::string_view text);
boost::json::object left_entry_json(const LeftEntry& left);
boost::json::object removed_group_json(StorageKind kind, RemovalReason::Class what, std::uint64_t count,
                                       std::uint64_t bytes);

// What removing one entry frees: its own bytes, and each linked file whose
// last counted link it takes. Lowers the table's links left as it counts.
struct Freed {
  std::uint64_t bytes = 0;
  std::uint64_t snapshot_bytes = 0;
};
Freed freed_bytes(const CacheEntry& entry, LinkedFileTable& linked);

std::vector<KindCount> count_by_kind(const std::vector<CacheEntry>& entries);
// The more bytes times idle time first; then the earlier use; then the path.
bool candidate_before(const CacheEntry& a, const CacheEntry& b, std::uint64_t start_ns);
void sort_gc_candidates(std::vector<CacheEntry>& candidates, std::uint64_t start_ns);
// "8 hours", "90 minutes", "1 hour", "0 seconds".
std::string window_text(std::uint64_t window_ns);

// The targets a collection works toward, as its log line shows them.
struct CollectionGoal {
  std::optional<std::uint64_t> max_total;
  std::optional<std::uint64_t> min_free;
};

// What the decisions need from the world: removing one entry, telling its
// workspace (a failure text back), and the monotonic clock.
struct RemovalHooks {
  std::function<RemovalOutcome(const CacheEntry&)> remove;
  std::function<std::optional<std::string>(const CacheEntry&, std::uint64_t freed, const RemovalReason&)> after_removal;
  std::function<Deadline()> now = [] { return std::chrono::steady_clock::now(); };
};

// One collection's state, from its measurement at the start to its outcome.
struct CollectionRun {
  CacheBounds bounds;
  std::optional<std::uint64_t> target_bytes;
  std::optional<Deadline> deadline;
  std::uint64_t start_ns = 0;
  bool dry_run = false;

  std::uint64_t total = 0;
  std::uint64_t free_counted = 0;
  std::uint64_t target_total = UINT64_MAX;
  std::uint64_t target_free = 0;
  std::uint64_t removed_snapshot_bytes = 0;
  std::optional<std::uint64_t> window_end;
  CollectionGoal goal;
  CollectionOutcome outcome;
};

// Removes what nothing can use, then what the bounds need, from entries whose
// held-by texts are filled; `run` holds the totals measured at the start.
void decide_removals(CollectionRun& run, ClassifiedCache& classified, const RemovalHooks& hooks);
// The outcome's end state: after bytes, unmet, window end, `left`.
void settle_end_state(CollectionRun& run);
boost::json::object gc_log_line(const CollectionRun& run);

}  // namespace space
