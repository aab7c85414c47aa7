// The collection of the cache: measure it, remove what nothing can use, then
// the least valuable idle entries while the bounds need room, let Cargo
// collect its downloads, and record the result.
#include "space/collect.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "builddir/builddir.hpp"
#include "space/gc_log.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace space {

namespace {

namespace fs = std::filesystem;

// Used only by used_recently; the texts in kRecentClass and in the keep reason say 15 minutes too,
// so a change here must change them as well.
constexpr std::uint64_t kRecentNs = 900'000'000'000;  // 15 minutes
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// note_left merges entries of kinds other than build directories and program sources into one line
// per kind and class text, so each class needs its own distinct text.
constexpr std::string_view kHeldClass = "a running process holds it";
constexpr std::string_view kRecentClass = "used in the last 15 minutes";
constexpr std::string_view kWindowClass = "used within the working window";
constexpr std::string_view kLinkedClass = "a build directory in use links most of its files";
constexpr std::string_view kInUseClass = "in use";

// Saturating, so an entry last used after the run's start gets an idle time of 0 rather than a
// wrapped huge value that would sort it first.
std::uint64_t idle_ns(const CacheEntry& entry, std::uint64_t start_ns) {
  return util::saturating_sub(start_ns, entry.last_used_ns);
}

// Example: last used 10 minutes before the start, so last use plus 15 minutes is past the start
// and the entry is recent; used 20 minutes before, it is not. Saturating add keeps a last use near
// the top of the range from wrapping.
bool used_recently(const CacheEntry& entry, std::uint64_t start_ns) {
  return util::saturating_add(entry.last_used_ns, kRecentNs) > start_ns;
}

// Only these kinds are removed to meet the bounds; split_by_kind keeps the rest. Entries nothing
// can use are removed whatever their kind.
bool removable_for_bounds(StorageKind kind) {
  return kind == StorageKind::BuildDirectories || kind == StorageKind::ArtifactCache ||
         kind == StorageKind::ProgramSources;
}

// Entries the collection keeps; their linked files are never freed by
// removing an artifact-cache entry.
using KeptList = std::vector<CacheEntry>;

// note_left reads the entry, so it must run before the entry is moved into the kept list.
void keep(CollectionRun& run, KeptList& kept, CacheEntry entry, std::string reason, std::string_view class_text) {
  note_left(run.outcome.left, entry, std::move(reason), class_text);
  kept.push_back(std::move(entry));
}

// Held by a running process, or used too recently to judge: kept whatever
// else holds. True when the entry was kept.
bool keep_if_held_or_recent(CollectionRun& run, KeptList& kept, CacheEntry& entry) {
  // The held-by text becomes the shown reason; it is copied out first because the entry itself is
  // moved into the kept list.
  if (entry.held_by) {
    std::string why = *entry.held_by;
    keep(run, kept, std::move(entry), std::move(why), kHeldClass);
    return true;
  }
  if (used_recently(entry, run.start_ns)) {
    std::string why = fmt::format("it was used {}, and nothing used in the last 15 minutes is removed",
                                  util::format_age(entry.last_used_ns, run.start_ns));
    keep(run, kept, std::move(entry), std::move(why), kRecentClass);
    return true;
  }
  return false;
}

// Counted covers a dry run too; InUse leaves the entry in place with the hook's text; Failed
// leaves the failure text in the outcome and the caller stops.
enum class Removal { Counted, InUse, Failed };

// Removes one entry (in a dry run only counts it) and accounts for it.
Removal remove_counted(CollectionRun& run, const CacheEntry& entry, RemovalReason reason, LinkedFileTable& linked,
                       const RemovalHooks& hooks, std::string& in_use_text) {
  // Computed before the hook runs, from the entry and the links still left in the table.
  Freed freed = freed_bytes(entry, linked);
  // A dry run skips the hook but still does the accounting below, so its outcome shows what a real
  // run would free.
  if (!run.dry_run) {
    RemovalOutcome result = hooks.remove(entry);
    // A hard failure returns before any accounting. remove_for_bounds checks outcome.failed before
    // every entry, so this ends the removals.
    if (auto* failed = std::get_if<RemovalFailed>(&result)) {
      run.outcome.failed = failed->text;
      return Removal::Failed;
    }
    // The entry was not removed, so nothing is counted; the caller gets the text through
    // in_use_text.
    if (auto* in_use = std::get_if<InUse>(&result)) {
      in_use_text = in_use->text;
      return Removal::InUse;
    }
  }
  // Free space rises and the total falls by the same amount. Example: total 10 GB and 2 GB freed
  // give a total of 8 GB and 2 GB more counted free.
  run.free_counted = util::saturating_add(run.free_counted, freed.bytes);
  run.total = util::saturating_sub(run.total, freed.bytes);
  // Summed so that snapshot_holds can add one hold for what the newest snapshot still keeps of
  // this run's removals.
  run.removed_snapshot_bytes = util::saturating_add(run.removed_snapshot_bytes, freed.snapshot_bytes);
  // Telling the workspace happens only on a real removal. Its failure is noted, and through
  // outcome.failed it stops later removals, but this entry still counts as removed.
  if (!run.dry_run && hooks.after_removal)
    if (auto failure = hooks.after_removal(entry, freed.bytes, reason)) note_failure(run.outcome, *failure);
  // The reason is moved only after after_removal has read it.
  run.outcome.removed.push_back(RemovedEntry{std::move(reason), entry.path, freed.bytes, entry.kind});
  return Removal::Counted;
}

// Entries with a reason nothing can use: they go unless held or recent. A hard
// failure stops this step at once.
void remove_garbage(CollectionRun& run, std::vector<CacheEntry> garbage, LinkedFileTable& linked, KeptList& kept,
                    const RemovalHooks& hooks) {
  // Garbage is handled in the classification's order; it is not sorted.
  for (auto& entry : garbage) {
    if (keep_if_held_or_recent(run, kept, entry)) continue;
    // decide_removals sends only entries with a reason here, so the dereference holds. The idle
    // time stays 0 because this class's text does not use it.
    RemovalReason reason{RemovalReason::Class::NothingCouldUseIt, *entry.reason, 0};
    std::string in_use;
    Removal result = remove_counted(run, entry, std::move(reason), linked, hooks, in_use);
    // The rest of the garbage is neither removed nor noted as left.
    if (result == Removal::Failed) return;
    // Kept in the list so that protected_links treats its linked files as protected.
    if (result == Removal::InUse) keep(run, kept, std::move(entry), std::move(in_use), kInUseClass);
  }
}

// Aims below the maximum, not at it, so that the next build does not start a
// collection again at once; and above the minimum free space for the same.
void set_goal(CollectionRun& run) {
  // Example: a maximum of 50 GB with 60 GB in the cache gives a target of 45 GB. Dividing before
  // multiplying keeps the product from overflowing. Goal fields are set only when a target
  // applies, so the log shows null otherwise.
  if (run.total > run.bounds.max_bytes) {
    run.target_total = run.bounds.max_bytes / 10 * 9;
    run.goal.max_total = run.target_total;
  }
  // An explicit target size applies even when the maximum is not exceeded, and the lower of the
  // two wins.
  if (run.target_bytes) {
    run.target_total = std::min(run.target_total, *run.target_bytes);
    run.goal.max_total = run.target_total;
  }
  // Example: a minimum of 8 GB free with 6 GB counted gives a target of 10 GB free (min_free / 4 *
  // 5). It saturates to the largest value when the multiplication would overflow.
  if (run.free_counted < run.bounds.min_free) {
    run.target_free = run.bounds.min_free / 4 > UINT64_MAX / 5 ? UINT64_MAX : run.bounds.min_free / 4 * 5;
    run.goal.min_free = run.target_free;
  }
}

// Stable partitions: the first list holds the entries the test accepts.
template <class Test>
std::pair<std::vector<CacheEntry>, std::vector<CacheEntry>> split_entries(std::vector<CacheEntry> entries, Test test) {
  // Every entry is moved into exactly one part, and each part keeps the input order.
  std::pair<std::vector<CacheEntry>, std::vector<CacheEntry>> parts;
  for (auto& entry : entries) (test(entry) ? parts.first : parts.second).push_back(std::move(entry));
  return parts;
}

// Kinds the bounds never remove are kept silently: they are small, or the
// program's own remembered work.
std::vector<CacheEntry> split_by_kind(std::vector<CacheEntry> entries, KeptList& kept) {
  // Kinds the bounds never remove go to the kept list without a note_left line.
  auto [removable, others] =
      split_entries(std::move(entries), [](const CacheEntry& e) { return removable_for_bounds(e.kind); });
  for (auto& entry : others) kept.push_back(std::move(entry));
  return std::move(removable);
}

// Held or recent candidates are noted as left and kept; the rest are returned in their input
// order.
std::vector<CacheEntry> split_in_use(CollectionRun& run, std::vector<CacheEntry> entries, KeptList& kept) {
  std::vector<CacheEntry> candidates;
  for (auto& entry : entries)
    if (!keep_if_held_or_recent(run, kept, entry)) candidates.push_back(std::move(entry));
  return candidates;
}

// A window of 0 turns the working window off. Only build directories with a known workspace
// qualify. Example: a window of 8 hours and a last use 3 hours before the start puts the entry
// inside.
bool in_working_window(const CollectionRun& run, const CacheEntry& entry) {
  if (run.bounds.working_window_ns == 0) return false;
  if (entry.kind != StorageKind::BuildDirectories || !entry.workspace) return false;
  return util::saturating_add(entry.last_used_ns, run.bounds.working_window_ns) > run.start_ns;
}

// (ordinary, working window), each in the sorted order.
std::pair<std::vector<CacheEntry>, std::vector<CacheEntry>> split_working_window(const CollectionRun& run,
                                                                                 std::vector<CacheEntry> sorted) {
  // split_entries puts accepted entries first, so the pair is swapped to return (ordinary,
  // window). Both keep the sorted order.
  auto [window, ordinary] =
      split_entries(std::move(sorted), [&](const CacheEntry& e) { return in_working_window(run, e); });
  return {std::move(ordinary), std::move(window)};
}

using FileKeySet = std::unordered_set<FileKey, FileKeyHash>;

// Files that removing an artifact-cache entry cannot free: a kept entry or a
// directory of the working window links them, or they have links outside the
// cache.
FileKeySet protected_links(const KeptList& kept, const std::vector<CacheEntry>& window, const LinkedFileTable& linked) {
  // Every file linked by a kept entry or by any working-window directory is protected, even a
  // window directory the bounds may later remove.
  FileKeySet keys;
  for (const auto* list : {&kept, &window})
    for (const auto& entry : *list)
      for (const auto& file : entry.shared_files) keys.insert(file.key);
  // A file with links outside the cache can never be freed by a removal inside it.
  for (const auto& [key, file] : linked)
    if (!file.all_links_in_cache()) keys.insert(key);
  return keys;
}

// An artifact-cache entry whose files a kept build directory mostly links
// would free little and cost a rebuild of its copies: kept.
bool links_mostly_protected(const CacheEntry& entry, const FileKeySet& protected_keys) {
  // Example: entry bytes 1 GB and linked files of 9 GB, only 1 GB of them unprotected, give a
  // freeable 2 GB of a whole 10 GB. Since 4 < 10 the entry is kept. Exactly half freeable is still
  // removed.
  std::uint64_t linked = 0;
  std::uint64_t free_linked = 0;
  for (const auto& file : entry.shared_files) {
    linked = util::saturating_add(linked, file.bytes);
    if (!protected_keys.contains(file.key)) free_linked = util::saturating_add(free_linked, file.bytes);
  }
  // 128-bit sums cannot overflow, even with every size near the top of the range.
  unsigned __int128 freeable = static_cast<unsigned __int128>(free_linked) + entry.bytes;
  unsigned __int128 whole = static_cast<unsigned __int128>(linked) + entry.bytes;
  return 2 * freeable < whole;
}

// With no target set, target_total stays at the largest value and target_free at 0, so this is
// false.
bool need_room(const CollectionRun& run) { return run.total > run.target_total || run.free_counted < run.target_free; }

// The working window gives way only to a shortage of free space or to an
// explicit target size.
bool need_window(const CollectionRun& run) {
  // The maximum alone never reaches into the window. An explicit target is compared directly with
  // the total, not with target_total.
  return run.free_counted < run.target_free || (run.target_bytes && *run.target_bytes < run.total);
}

std::string window_reason(const CollectionRun& run, const CacheEntry& entry) {
  return fmt::format("the work in hand: used {}, within the {} of cache.working-window",
                     util::format_age(entry.last_used_ns, run.start_ns), window_text(run.bounds.working_window_ns));
}

// The removals for the bounds: ordinary candidates first, then the working
// window's, each while the goal still needs room.
void remove_for_bounds(CollectionRun& run, std::vector<CacheEntry> ordinary, std::vector<CacheEntry> window,
                       const FileKeySet& protected_keys, LinkedFileTable& linked, const RemovalHooks& hooks) {
  // The ordinary list is walked first, then the window list, with window_phase set in between.
  bool window_phase = false;
  for (auto* list : {&ordinary, &window}) {
    for (auto& entry : *list) {
      // outcome.failed is set both by a failed removal and by note_failure after a removal, so
      // either one stops the loop.
      if (run.outcome.failed) return;
      // Once the goal is met, the remaining ordinary candidates are passed over without a note.
      if (!window_phase && !need_room(run)) continue;
      if (window_phase && !need_window(run)) {
        // Example: a window of 8 hours and a last use 2 hours before the start end the window 6
        // hours after the start. The earliest such end over all spared entries is kept.
        std::uint64_t ends = util::saturating_add(entry.last_used_ns, run.bounds.working_window_ns);
        run.window_end = run.window_end ? std::min(*run.window_end, ends) : ends;
        note_left(run.outcome.left, entry, window_reason(run, entry), kWindowClass);
        continue;
      }
      // Checked only just before a removal, with the hooks' clock. Entries after this point get no
      // note at all.
      if (run.deadline && hooks.now() >= *run.deadline) {
        run.outcome.deadline_reached = true;
        return;
      }
      // The empty reason matters little: note_left groups artifact-cache entries under the class
      // text.
      if (entry.kind == StorageKind::ArtifactCache && links_mostly_protected(entry, protected_keys)) {
        note_left(run.outcome.left, entry, "", kLinkedClass);
        continue;
      }
      // The idle time is recorded so that fmt_removal_reason can say how long nothing used the
      // entry.
      RemovalReason reason{RemovalReason::Class::BoundsNeededRoom, {}, idle_ns(entry, run.start_ns)};
      std::string in_use;
      Removal result = remove_counted(run, entry, std::move(reason), linked, hooks, in_use);
      if (result == Removal::Failed) return;
      // Only noted as left; the kept list plays no part once the protected keys are computed.
      if (result == Removal::InUse) note_left(run.outcome.left, entry, std::move(in_use), kInUseClass);
    }
    window_phase = true;
  }
}

// The start's measurement: the entries, each linked file once, and Cargo's
// downloads; the free space with what snapshots still hold of earlier
// removals.
void count_totals(CollectionRun& run, const ClassifiedCache& classified, std::uint64_t downloads_before,
                  const std::vector<SnapshotHold>& holds, std::uint64_t free) {
  // The table holds each linked file once.
  std::uint64_t total = downloads_before;
  // Each linked file is counted once from the table, not once per entry that links it.
  for (const auto& entry : classified.entries) total = util::saturating_add(total, entry.bytes);
  for (const auto& [key, file] : classified.linked) total = util::saturating_add(total, file.bytes);
  std::uint64_t free_counted = free;
  // Bytes that earlier removals freed but snapshots still hold count as free, so they do not start
  // more removals.
  for (const auto& hold : holds) free_counted = util::saturating_add(free_counted, hold.bytes);
  run.total = total;
  run.free_counted = free_counted;
  run.outcome.before_bytes = total;
  run.outcome.free_counted = free_counted;
}

// Only build directories get a held-by check against the process list.
void fill_held_by(std::vector<CacheEntry>& entries, const std::vector<platform::ProcessEntry>& processes,
                  const util::Environment& env) {
  for (auto& entry : entries)
    if (entry.kind == StorageKind::BuildDirectories)
      entry.held_by = builddir::build_dir_user(entry.path, processes, env);
}

// Tells a removed build directory's workspace why its next build starts
// afresh.
std::optional<std::string> after_removal(const fs::path& cache_dir, const CollectionRun& run, const CacheEntry& entry,
                                         std::uint64_t freed, const RemovalReason& reason) {
  // No record is written in a dry run or for an entry without a workspace.
  if (run.dry_run || !entry.workspace) return std::nullopt;
  auto written = builddir::write_collected_record(cache_dir, entry.path, *entry.workspace, freed,
                                                  fmt_removal_reason(reason), run.start_ns);
  if (written) return std::nullopt;
  return fmt::format("cannot tell the workspace {} that its build directory {} was removed ({}): {}",
                     util::os_to_string_lossy(*entry.workspace), util::os_to_string_lossy(entry.path),
                     util::os_to_string_lossy(cache_dir / "collected"), written.error().message);
}

// Cargo collects its own downloads, toward what the goal still needs.
void collect_cargo_downloads(CollectionRun& run, const fs::path& cache_dir, const DownloadsCargo& cargo,
                             std::uint64_t downloads_before, const util::Environment& env) {
  // Built after decide_removals, so Cargo works toward what the goal still lacks and not toward
  // the start's numbers.
  DownloadsGoal goal{downloads_before, run.target_total, run.target_free, run.total, run.free_counted, run.start_ns};
  DownloadsStep step = collect_downloads(cache_dir, cargo, goal, run.dry_run, env);
  if (step.cargo_left) run.outcome.cargo_left = step.cargo_left;
  // The freed bytes count as free only when the downloads share the cache's volume. The total
  // always drops, because it included downloads_before.
  if (step.same_volume) run.free_counted = util::saturating_add(run.free_counted, step.freed);
  run.total = util::saturating_sub(run.total, step.freed);
  // All of Cargo's removals make one RemovedEntry, with Cargo's home as its path.
  if (step.freed > 0)
    run.outcome.removed.push_back(RemovedEntry{{RemovalReason::Class::Cargo, step.summary, 0},
                                               cargo.cargo_home,
                                               step.freed,
                                               StorageKind::CrateAndGitDownloads});
  if (step.failed) note_failure(run.outcome, *step.failed);
}

// The holds carried over, and one for the bytes this collection removed that
// the newest snapshot still keeps.
std::vector<SnapshotHold> snapshot_holds(CollectionRun& run, std::vector<SnapshotHold> carried,
                                         const VolumeSpace& volume) {
  // The new hold is tied to the newest snapshot, which is the largest value in the list. No hold
  // is added when there are no snapshots or nothing removed was held in one.
  if (!volume.snapshots.empty() && run.removed_snapshot_bytes > 0) {
    std::uint64_t newest = *std::max_element(volume.snapshots.begin(), volume.snapshots.end());
    carried.push_back(SnapshotHold{newest, run.start_ns, run.removed_snapshot_bytes});
  }
  // The outcome's kept_by_snapshots is the sum over the merged holds, the carried ones included.
  auto holds = merge_snapshot_holds(std::move(carried));
  std::uint64_t kept = 0;
  for (const auto& hold : holds) kept = util::saturating_add(kept, hold.bytes);
  run.outcome.kept_by_snapshots = kept;
  return holds;
}

// `by_kind_before` is the start's count by kind: still the cache's when the
// collection removed nothing and no removal failed part way, so that the cache
// is not walked a second time.
void record_usage(CollectionRun& run, const fs::path& cache_dir, const std::optional<DownloadsCargo>& downloads,
                  const VolumeSpace& after, std::vector<SnapshotHold> holds, std::vector<KindCount> by_kind_before) {
  FullUsage usage;
  usage.scanned_ns = run.start_ns;
  usage.total_bytes = run.outcome.after_bytes;
  usage.free_at_scan = after.free;
  usage.kept_by_snapshots = std::move(holds);
  usage.fs_total = after.total;
  usage.bounds = run.bounds;
  // Any removal or failure can change the cache, so the counts by kind come from a new walk.
  bool unchanged = run.outcome.removed.empty() && !run.outcome.failed;
  usage.by_kind =
      unchanged ? std::move(by_kind_before) : count_by_kind(classify_entries(cache_dir, run.start_ns).entries);
  // Measured again because Cargo may have removed downloads.
  if (downloads) usage.downloads_bytes = downloads_bytes(downloads->cargo_home);
  usage.unmet = run.outcome.unmet;
  usage.window_ends_ns = run.outcome.window_ends_ns;
  if (auto written = write_usage(cache_dir, usage); !written) note_failure(run.outcome, written.error().message);
}

// A collection that did nothing worth telling leaves the log alone.
void log_collection(CollectionRun& run, const fs::path& cache_dir) {
  const auto& outcome = run.outcome;
  // A run with no removal, no text from Cargo, no failure and a met goal writes no log line.
  if (outcome.removed.empty() && !outcome.cargo_left && !outcome.failed && !outcome.unmet) return;
  if (auto appended = append_gc_log(cache_dir, gc_log_line(run)); !appended)
    note_failure(run.outcome, appended.error().message);
}

// An absent value becomes JSON null, never 0.
boost::json::value optional_number(const std::optional<std::uint64_t>& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

boost::json::value optional_text(const std::optional<std::string>& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

}  // namespace

// Indexed by the enum's value, so the order here must match the enum's 0, 1, 2.
std::string_view removal_class_text(RemovalReason::Class what) {
  static constexpr std::array<std::string_view, 3> kTexts = {"nothing could use it", "the bounds needed room", "Cargo"};
  return kTexts[static_cast<std::size_t>(what)];
}

std::string fmt_removal_reason(const RemovalReason& reason) {
  switch (reason.what) {
    case RemovalReason::Class::NothingCouldUseIt:
      return reason.text;
    case RemovalReason::Class::BoundsNeededRoom: {
      // The span from 0 to the idle time gives an age. A trailing " ago" is cut, so the reason
      // reads as a duration after "for".
      std::string age = util::format_age(0, reason.idle_ns);
      while (age.ends_with(" ago")) age.resize(age.size() - 4);
      return fmt::format("the bounds needed room, and nothing had used it for {}", age);
    }
    case RemovalReason::Class::Cargo:
      return fmt::format("Cargo: {}", reason.text);
  }
  // Reached only for a value outside the enum.
  return reason.text;
}

// Build directories and program sources are listed one by one, with their own reason and path.
void note_left(std::vector<LeftEntry>& left, const CacheEntry& entry, std::string reason, std::string_view class_text) {
  const std::uint64_t total = entry.total_bytes();
  if (entry.kind == StorageKind::BuildDirectories || entry.kind == StorageKind::ProgramSources) {
    left.push_back(LeftEntry{std::move(reason), entry.path, 1, total, entry.kind});
    return;
  }
  // Example: three artifact-cache entries kept as recent become one line with a count of 3 and
  // their summed bytes. Their own reasons are dropped in favour of the class text.
  for (auto& line : left) {
    // A line without a path is a group line, so this never merges into a per-entry line.
    if (line.kind == entry.kind && !line.path && line.why == class_text) {
      line.count += 1;
      line.bytes = util::saturating_add(line.bytes, total);
      return;
    }
  }
  left.push_back(LeftEntry{std::string(class_text), std::nullopt, 1, total, entry.kind});
}

// Later failures are joined to the first with "; ", so none is lost.
void note_failure(CollectionOutcome& outcome, std::string_view text) {
  if (!outcome.failed)
    outcome.failed = std::string(text);
  else
    outcome.failed = fmt::format("{}; {}", *outcome.failed, text);
}

boost::json::object left_entry_json(const LeftEntry& left) {
  boost::json::object object;
  object["kind"] = kind_name(left.kind);
  object["path"] = left.path ? boost::json::value(util::os_to_string_lossy(*left.path)) : boost::json::value(nullptr);
  object["count"] = left.count;
  object["bytes"] = left.bytes;
  object["why"] = left.why;
  return object;
}

boost::json::object removed_group_json(StorageKind kind, RemovalReason::Class what, std::uint64_t count,
                                       std::uint64_t bytes) {
  boost::json::object object;
  object["kind"] = kind_name(kind);
  object["why"] = removal_class_text(what);
  object["count"] = count;
  object["bytes"] = bytes;
  return object;
}

// Example: a 100 MB file with 2 links left, 1 of them here, drops to 1 and frees nothing. The next
// entry that takes its last link frees the 100 MB.
Freed freed_bytes(const CacheEntry& entry, LinkedFileTable& linked) {
  Freed freed{entry.bytes, entry.snapshot_bytes};
  for (const auto& file : entry.shared_files) {
    auto found = linked.find(file.key);
    // Files not in the table, or already at 0, are skipped, so a file is never freed twice.
    if (found == linked.end() || found->second.links_left == 0) continue;
    LinkedFile& table = found->second;
    table.links_left = util::saturating_sub(table.links_left, file.links_here);
    // A file with links outside the cache is never counted as freed, even at 0 links left.
    if (table.links_left > 0 || !table.all_links_in_cache()) continue;
    freed.bytes = util::saturating_add(freed.bytes, table.bytes);
    if (table.in_snapshot) freed.snapshot_bytes = util::saturating_add(freed.snapshot_bytes, table.bytes);
  }
  return freed;
}

std::vector<KindCount> count_by_kind(const std::vector<CacheEntry>& entries) {
  // One slot per kind, indexed by the kind's value. Only kinds with at least one entry are
  // returned, in kind order.
  std::array<KindCount, kStorageKinds> counts{};
  for (const auto& entry : entries) {
    auto& count = counts[static_cast<std::size_t>(entry.kind)];
    count.count += 1;
    count.bytes = util::saturating_add(count.bytes, entry.total_bytes());
  }
  std::vector<KindCount> present;
  for (std::size_t i = 0; i < kStorageKinds; ++i) {
    if (counts[i].count == 0) continue;
    counts[i].kind = static_cast<StorageKind>(i);
    present.push_back(counts[i]);
  }
  return present;
}

bool candidate_before(const CacheEntry& a, const CacheEntry& b, std::uint64_t start_ns) {
  // The 128-bit product cannot overflow. Example: 2 GB idle 10 days weighs 20 GB-days and comes
  // before 10 GB idle 1 day at 10 GB-days.
  unsigned __int128 weight_a = static_cast<unsigned __int128>(a.total_bytes()) * idle_ns(a, start_ns);
  unsigned __int128 weight_b = static_cast<unsigned __int128>(b.total_bytes()) * idle_ns(b, start_ns);
  if (weight_a != weight_b) return weight_a > weight_b;
  // Ties go to the older last use, then to the path, so the order does not depend on the input.
  if (a.last_used_ns != b.last_used_ns) return a.last_used_ns < b.last_used_ns;
  return a.path < b.path;
}

// Both splits that follow are stable, so the ordinary and window lists keep this order.
void sort_gc_candidates(std::vector<CacheEntry>& candidates, std::uint64_t start_ns) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [start_ns](const CacheEntry& a, const CacheEntry& b) { return candidate_before(a, b, start_ns); });
}

std::string window_text(std::uint64_t window_ns) {
  // Under one second, the count is 0 and the text is "0 seconds". Seconds are truncated.
  std::uint64_t count = window_ns / kNsPerSecond;
  std::string_view unit = "second";
  if (window_ns >= kNsPerSecond) {
    // Whole hours win, then whole minutes. Example: 5400 seconds is not a whole number of hours
    // but is 90 whole minutes, giving "90 minutes".
    if (window_ns % (3600 * kNsPerSecond) == 0) {
      count = window_ns / (3600 * kNsPerSecond);
      unit = "hour";
    } else if (window_ns % (60 * kNsPerSecond) == 0) {
      count = window_ns / (60 * kNsPerSecond);
      unit = "minute";
    }
  }
  return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
}

void decide_removals(CollectionRun& run, ClassifiedCache& classified, const RemovalHooks& hooks) {
  KeptList kept;
  // Entries with a classification reason are garbage; all others are weighed against the bounds.
  auto [garbage, others] =
      split_entries(std::move(classified.entries), [](const CacheEntry& e) { return e.reason.has_value(); });
  remove_garbage(run, std::move(garbage), classified.linked, kept, hooks);
  // Runs after the garbage removal, so the goal is judged on totals that already exclude the
  // garbage.
  set_goal(run);
  // Held or recent garbage is already in the kept list, so protected_links also sees it.
  auto candidates = split_in_use(run, split_by_kind(std::move(others), kept), kept);
  sort_gc_candidates(candidates, run.start_ns);
  auto [ordinary, window] = split_working_window(run, std::move(candidates));
  // Only an artifact-cache candidate asks which links are protected.
  auto artifact = [](const CacheEntry& e) { return e.kind == StorageKind::ArtifactCache; };
  FileKeySet protected_keys;
  // The protected set is built only when some artifact-cache candidate would ask for it.
  if (std::ranges::any_of(ordinary, artifact) || std::ranges::any_of(window, artifact))
    protected_keys = protected_links(kept, window, classified.linked);
  remove_for_bounds(run, std::move(ordinary), std::move(window), protected_keys, classified.linked, hooks);
}

// Run after Cargo's step, so the unmet flag covers its bytes as well.
void settle_end_state(CollectionRun& run) {
  auto& outcome = run.outcome;
  outcome.after_bytes = run.total;
  outcome.unmet = need_room(run);
  // The window's end is reported only when the goal stayed unmet.
  outcome.window_ends_ns = outcome.unmet ? run.window_end : std::nullopt;
  // A met goal needs no account of what was left, so the list is dropped.
  if (!outcome.unmet) outcome.left.clear();
}

boost::json::object gc_log_line(const CollectionRun& run) {
  const auto& outcome = run.outcome;
  boost::json::object goal;
  goal["max_total"] = optional_number(run.goal.max_total);
  goal["min_free"] = optional_number(run.goal.min_free);

  // (kind, class text) orders the groups as the log lists them.
  std::map<std::pair<StorageKind, std::string_view>,
           std::pair<RemovalReason::Class, std::pair<std::uint64_t, std::uint64_t>>>
      groups;
  boost::json::array named;
  std::optional<std::string> cargo;
  for (const auto& removed : outcome.removed) {
    auto& group = groups[{removed.kind, removal_class_text(removed.reason.what)}];
    group.first = removed.reason.what;
    group.second.first += 1;
    group.second.second = util::saturating_add(group.second.second, removed.bytes);
    // With more than one Cargo entry, the last text wins.
    if (removed.reason.what == RemovalReason::Class::Cargo) cargo = removed.reason.text;
    // Only build directories and program sources are named one by one; other kinds appear only in
    // the groups.
    if (removed.kind != StorageKind::BuildDirectories && removed.kind != StorageKind::ProgramSources) continue;
    boost::json::object one;
    one["kind"] = kind_name(removed.kind);
    one["path"] = util::os_to_string_lossy(removed.path);
    one["bytes"] = removed.bytes;
    one["why"] = fmt_removal_reason(removed.reason);
    named.push_back(std::move(one));
  }
  boost::json::array removed_groups;
  for (const auto& [key, group] : groups)
    removed_groups.push_back(removed_group_json(key.first, group.first, group.second.first, group.second.second));
  boost::json::array left;
  for (const auto& entry : outcome.left) left.push_back(left_entry_json(entry));

  boost::json::object line;
  line["format"] = 3;
  line["at"] = util::format_rfc3339_ns(run.start_ns);
  line["before"] = outcome.before_bytes;
  line["after"] = outcome.after_bytes;
  line["free_before"] = outcome.free_counted;
  line["kept_by_snapshots"] = outcome.kept_by_snapshots;
  line["goal"] = std::move(goal);
  line["removed"] = std::move(removed_groups);
  line["named"] = std::move(named);
  line["cargo"] = optional_text(cargo);
  line["cargo_left"] = optional_text(outcome.cargo_left);
  line["failed"] = optional_text(outcome.failed);
  line["unmet"] = outcome.unmet;
  line["left"] = std::move(left);
  return line;
}

util::Result<CollectionOutcome> collect(const std::filesystem::path& cache_dir,
                                        const std::optional<DownloadsCargo>& downloads, const CacheBounds& bounds,
                                        std::optional<std::uint64_t> target_bytes, bool dry_run,
                                        std::optional<Deadline> deadline) {
  // Uses the running process's environment.
  return collect(cache_dir, downloads, bounds, target_bytes, dry_run, deadline, util::process_environment());
}

util::Result<CollectionOutcome> collect(const std::filesystem::path& cache_dir,
                                        const std::optional<DownloadsCargo>& downloads, const CacheBounds& bounds,
                                        std::optional<std::uint64_t> target_bytes, bool dry_run,
                                        std::optional<Deadline> deadline, const util::Environment& env) {
  CollectionRun run;
  run.bounds = bounds;
  run.target_bytes = target_bytes;
  run.deadline = deadline;
  run.dry_run = dry_run;
  run.start_ns = util::now_unix_ns();

  auto volume = free_space(cache_dir);
  // Without the volume's free space nothing is measured or removed.
  if (!volume) return util::fail(volume.error());
  auto usage = load_usage(cache_dir);
  // Holds carried from the last usage record are kept only while still live against the current
  // snapshots; with no record there are none.
  std::vector<SnapshotHold> carried =
      usage ? live_snapshot_holds(usage->kept_by_snapshots, run.start_ns, volume->snapshots)
            : std::vector<SnapshotHold>{};
  ClassifiedCache classified = classify_entries(cache_dir, run.start_ns);
  const std::uint64_t downloads_before = downloads ? downloads_bytes(downloads->cargo_home) : 0;
  count_totals(run, classified, downloads_before, carried, volume->free);

  // Who uses a build directory is asked of the process table once.
  auto processes = list_running_processes();
  // A failed process listing ends the run before any removal, since held-by cannot be known.
  if (!processes) return util::fail(processes.error());
  fill_held_by(classified.entries, *processes, env);
  // Counted before any removal; record_usage reuses it when nothing changed.
  std::vector<KindCount> by_kind_before = count_by_kind(classified.entries);

  RemovalHooks hooks;
  // The hooks capture cache_dir, run and env by reference, so they are valid only inside this
  // call.
  hooks.remove = [&](const CacheEntry& entry) { return remove_entry(cache_dir, entry, env); };
  hooks.after_removal = [&](const CacheEntry& entry, std::uint64_t freed, const RemovalReason& reason) {
    return after_removal(cache_dir, run, entry, freed, reason);
  };
  decide_removals(run, classified, hooks);
  // Cargo's clean may take long: never within a deadline.
  if (downloads && !deadline && !run.outcome.failed)
    collect_cargo_downloads(run, cache_dir, *downloads, downloads_before, env);
  settle_end_state(run);
  auto holds = snapshot_holds(run, std::move(carried), *volume);
  // A dry run returns with the snapshot total filled in, writing neither the usage record nor the
  // log.
  if (dry_run) return std::move(run.outcome);

  // Measured again so the record holds the free space after the removals.
  auto after = free_space(cache_dir);
  if (!after) return util::fail(after.error());
  record_usage(run, cache_dir, downloads, *after, std::move(holds), std::move(by_kind_before));
  log_collection(run, cache_dir);
  return std::move(run.outcome);
}

}  // namespace space
