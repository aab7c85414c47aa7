#include "relocate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "builddir/builddir.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "space/bounds.hpp"
#include "space/entry.hpp"
#include "space/removal.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/scope_guard.hpp"
#include "util/size.hpp"
#include "util/time.hpp"

namespace relocate {
namespace fs = std::filesystem;
namespace {

constexpr auto kReplayPoll = std::chrono::milliseconds(10);
constexpr std::string_view kOwnedMarkerText = "Zelkorin's cache; a move of it may delete this directory\n";

std::mutex slot_mutex;
std::optional<util::LockFile> cache_lock_slot;
// Set only in the process that moves the cache, only while it moves it.
std::atomic<bool> moving{false};

std::string shown(const fs::path& path) { return util::os_to_string_lossy(path); }

fs::path journal_path(const fs::path& home) { return home / "cache-move.json"; }

// Without a trailing separator or `.` and `..` components, so that paths
// compare component by component.
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return normal(a) == normal(b); }

// The same directory, spelt alike or reached through a link.
bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return same_path(a, b) || (fs::equivalent(a, b, ec) && !ec);
}

// `path` is `dir` or lies beneath it.
bool within(const fs::path& path, const fs::path& dir) {
  fs::path p = normal(path), d = normal(dir);
  auto [dir_end, path_at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return dir_end == d.end();
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The link target moved from the first old root that holds it to the new
// root; a target under none stays.
fs::path rebased(const fs::path& target, const std::vector<fs::path>& old_roots, const fs::path& new_root) {
  for (const auto& root : old_roots) {
    if (!target.is_absolute() || !within(target, root)) continue;
    fs::path rest = normal(target).lexically_relative(normal(root));
    return rest.empty() || rest == "." ? new_root : new_root / rest;
  }
  return target;
}

std::optional<util::LockFile> take_shared_cache_lock(const fs::path& lock_path, const WaitNote& on_wait, bool& noted) {
  if (!util::ensure_dir(lock_path.parent_path())) return std::nullopt;
  auto lock = util::lock_or_wait(lock_path, platform::LockMode::Shared, [&] {
    if (on_wait && !noted) on_wait("waiting for Zelkorin's cache to finish moving");
    noted = true;
  });
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Replays the journal with the cache lock held exclusively: once now when
// `wait` is false (nothing else may use the cache), else retrying until the
// lock is free or another process has replayed it.
util::Result<void> replay_alone(const fs::path& home, const WaitNote& on_note, bool wait) {
  const fs::path lock_path = home / "cache.lock";
  if (!util::ensure_dir(lock_path.parent_path())) return {};
  while (exists_no_follow(journal_path(home))) {
    auto attempt = util::try_lock_exclusive(lock_path);
    if (!attempt) return {};
    if (auto* lock = std::get_if<util::LockFile>(&*attempt)) {
      auto recovered = recover_interrupted_move(home, on_note);
      lock->release();
      return recovered;
    }
    if (!wait) return {};
    std::this_thread::sleep_for(kReplayPoll);
  }
  return {};
}

util::Result<MoveJournal> read_move_journal(const fs::path& home, bool& present) {
  const fs::path path = journal_path(home);
  auto text = platform::read_file(path);
  present = true;
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      present = false;
      return MoveJournal{};
    }
    return util::fail(fmt::format("cannot read {}: {}", shown(path), util::error_text(text.error())));
  }
  auto value = util::parse_json(*text);
  if (!value)
    return util::fail(
        fmt::format("{} is not a record of a move of Zelkorin's cache: {}", shown(path), value.error().message));
  const auto* object = value->if_object();
  auto member = [&](std::string_view name) { return object ? object->if_contains(name) : nullptr; };
  const auto *from = member("from"), *to = member("to"), *to_existed = member("to_existed"), *copy = member("copy");
  if (!util::json_number_is(*value, "format", 1) || !from || !from->is_string() || !to || !to->is_string() ||
      !to_existed || !to_existed->is_bool() || !copy || !copy->is_bool())
    return util::fail(fmt::format("{} is not a record of a move of Zelkorin's cache", shown(path)));
  return MoveJournal{std::string(from->get_string()), std::string(to->get_string()), to_existed->get_bool(),
                     copy->get_bool()};
}

// The cache now lives at the journal's target: links that still lead into
// the old place are pointed at the new one.
void repoint_after_move(const MoveJournal& journal, const WaitNote& on_note) {
  auto repointed = repoint_links(journal.to, old_roots_of(journal.from), journal.to);
  if (!repointed && on_note)
    on_note(fmt::format("Zelkorin's cache is now {}, but {}", shown(journal.to), repointed.error().message));
}

// The cache moves only when it is the one place that can hold it and nobody
// can write into it.
struct TargetState {
  bool existed = false;
};

util::Result<TargetState> inspect_target(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (status.type() == fs::file_type::not_found) return TargetState{false};
  if (ec) return util::fail(fmt::format("cannot read {}: {}", shown(target), util::error_text(ec)));
  if (status.type() != fs::file_type::directory) return util::fail(fmt::format("{} is not a directory", shown(target)));
  fs::directory_iterator it(target, ec);
  if (ec) return util::fail(fmt::format("cannot read {}: {}", shown(target), util::error_text(ec)));
  if (it != fs::directory_iterator())
    return util::fail(fmt::format(
        "{} is not empty: Zelkorin's cache moves to a directory that does not exist or is empty", shown(target)));
  return TargetState{true};
}

// The names in `dir`, the cache's marker first: a tree that a copy or a move
// left half filled is still known as the cache's own.
util::IoResult<std::vector<fs::path>> names_marker_first(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  if (ec) return util::io_fail(ec);
  auto marker = std::find(names.begin(), names.end(), fs::path(kOwnedMarker));
  if (marker != names.end()) std::rotate(names.begin(), marker, marker + 1);
  return names;
}

// Renames each entry of `from` into the directory `to` on the same volume,
// never over one that is there, the marker first; errors read "{}: {}" (a
// path, the error). When the first rename finds another volume after all (a
// bind mount reports its file system's), nothing has moved and `across` is
// set.
util::Result<void> move_entries(const fs::path& from, const fs::path& to, bool& across) {
  auto names = names_marker_first(from);
  if (!names) return util::fail(fmt::format("{}: {}", shown(from), util::error_text(names.error())));
  std::error_code ec;
  for (const auto& name : *names) {
    if (exists_no_follow(to / name))
      return util::fail(
          fmt::format("{}: {}", shown(to / name), util::error_text(std::make_error_code(std::errc::file_exists))));
    fs::rename(from / name, to / name, ec);
    if (ec == std::errc::cross_device_link && name == names->front()) {
      across = true;
      return {};
    }
    if (ec) return util::fail(fmt::format("{}: {}", shown(from / name), util::error_text(ec)));
  }
  return {};
}

// An empty directory that exists on the cache's volume is filled where it
// is, entry by entry, and the old root goes once it is empty; an undo moves
// the entries back.
util::Result<void> fill_by_rename(const fs::path& from, const fs::path& to, bool& across) {
  if (auto moved = move_entries(from, to, across); !moved || across) return moved;
  std::error_code ec;
  if (!fs::remove(from, ec) && ec) return util::fail(fmt::format("{}: {}", shown(from), util::error_text(ec)));
  return {};
}

// The marker goes into the cache's root before any journal names it, so
// that whatever a move or its recovery deletes is known to be the cache.
util::Result<void> mark_owned(const fs::path& cache_dir) {
  const fs::path marker = cache_dir / kOwnedMarker;
  std::error_code ec;
  if (fs::symlink_status(marker, ec).type() == fs::file_type::regular) return {};
  if (auto written = util::write_bytes(marker, kOwnedMarkerText); !written)
    return util::fail(fmt::format("cannot write {}: {}", shown(marker), util::error_text(written.error())));
  return {};
}

std::string waiting_text(const MoveProgress& progress) {
  std::vector<std::string> names;
  if (progress.live_sessions) {
    for (const auto& marker : progress.live_sessions()) {
      const auto* object = marker.if_object();
      const auto* pid = object ? object->if_contains("pid") : nullptr;
      const auto* cwd = object ? object->if_contains("cwd") : nullptr;
      names.push_back(fmt::format("process {} in {}", pid ? util::json_compact(*pid) : std::string("null"),
                                  cwd && cwd->is_string() ? std::string(cwd->get_string()) : std::string()));
    }
  }
  if (names.empty()) return "waiting for the Zelkorin commands using the cache to finish";
  return fmt::format("waiting for the Zelkorin commands using the cache to finish: {}", fmt::join(names, ", "));
}

util::Result<util::LockFile> lock_for_move(const fs::path& home, const MoveProgress& progress) {
  const fs::path lock_path = home / "cache.lock";
  auto cannot_lock = [&](std::error_code ec) {
    return util::fail(fmt::format("cannot lock {}: {}", shown(lock_path), util::error_text(ec)));
  };
  if (auto made = util::ensure_dir(lock_path.parent_path()); !made) return cannot_lock(made.error());
  auto attempt = util::try_lock_exclusive(lock_path);
  if (!attempt) return cannot_lock(attempt.error());
  if (auto* lock = std::get_if<util::LockFile>(&*attempt)) return std::move(*lock);
  if (progress.note) progress.note(waiting_text(progress));
  auto lock = util::lock_exclusive(lock_path);
  if (!lock) return cannot_lock(lock.error());
  return std::move(*lock);
}

// Where the cache lands: an empty directory that exists is filled where it
// is, so its own volume counts (a disk mounted there is another volume than
// its parent's); else the parent's, where the cache's root is made.
fs::path landing_of(const fs::path& target, bool target_existed) {
  return target_existed || !target.has_parent_path() ? target : target.parent_path();
}

// The room a copy needs: the cache's size now, each file with several links
// once, against what the target's volume has free.
util::Result<std::uint64_t> room_for_copy(const fs::path& from, const fs::path& target, bool target_existed) {
  const std::uint64_t needed = space::classified_bytes(space::classify_entries(from, util::now_unix_ns()));
  const fs::path volume = landing_of(target, target_existed);
  auto space = space::volume_free_and_total(volume);
  if (!space)
    return util::fail(
        fmt::format("cannot measure the free space of {}: {}", shown(volume), util::error_text(space.error())));
  const std::uint64_t available = space->second;
  if (needed > available)
    return util::fail(util::Error{util::ErrorKind::Invalid,
                                  fmt::format("Zelkorin's cache takes {}, and {} has {} free", util::format_size(needed),
                                              shown(volume), util::format_size(available))});
  return needed;
}

// `needed` is known when the room was measured before the journal.
util::Result<MoveOutcome> copy_across_volumes(const fs::path& home, MoveJournal journal,
                                              std::optional<std::uint64_t> needed, const MoveProgress& progress) {
  const fs::path& from = journal.from;
  const fs::path& target = journal.to;
  // Stopped before the copy starts, the move is undone at once: nothing of
  // it is left for recovery.
  if (!needed) {
    auto room = room_for_copy(from, target, journal.to_existed);
    if (!room) return util::fail(fail_and_undo(room.error().message, home, journal));
    needed = *room;
  }
  const MoveJournal renaming = journal;
  journal.copy = true;
  if (auto written = write_move_journal(home, journal); !written)
    return util::fail(fail_and_undo(written.error().message, home, renaming));

  CopyState state;
  state.old_roots = old_roots_of(from);
  state.new_root = target;
  state.total = *needed;
  state.on_copied = progress.copied;
  if (auto copied = copy_tree(from, target, state); !copied)
    return util::fail(fail_and_undo(
        fmt::format("cannot copy Zelkorin's cache to {}: {}", shown(target), copied.error().message), home, journal));
  // The copy reaches the disk before the record points at it and the old
  // tree goes.
  if (auto flushed = platform::flush_volume(target); !flushed)
    return util::fail(fail_and_undo(fmt::format("cannot copy Zelkorin's cache to {}: {}: {}", shown(target),
                                                shown(target), util::error_text(flushed.error())),
                                    home, journal));
  // The usage record measured the old place.
  const fs::path usage = target / "usage.json";
  std::error_code ec;
  if (!fs::remove(usage, ec) && ec)
    return util::fail(fmt::format("cannot remove {}: {}", shown(usage), util::error_text(ec)));
  if (auto recorded = write_cache_location(home, target); !recorded) return util::fail(recorded.error());
  if (auto removed = remove_owned_tree(from, home, target, false); !removed)
    return util::fail(fmt::format("Zelkorin's cache is now {}, and its old copy {} could not be removed: {}",
                                  shown(target), shown(from), removed.error().message));
  if (auto gone = remove_move_journal(home); !gone) return util::fail(gone.error());
  return MoveOutcome{MoveKind::Copied, state.bytes, state.files, from, target};
}

util::Result<MoveOutcome> move_locked(const fs::path& home, const fs::path& target, const MoveProgress& progress) {
  if (exists_no_follow(journal_path(home)))
    if (auto recovered = recover_interrupted_move(home, progress.note); !recovered)
      return util::fail(recovered.error());
  auto location = read_cache_location(home);
  if (!location) return util::fail(location.error());
  const fs::path from = location->dir;
  auto canon = util::canonicalize_simple(from);
  if ((canon && same_path(*canon, target)) || same_path(from, target))
    return MoveOutcome{MoveKind::AlreadyThere, 0, 0, from, target};
  if (canon && within(target, *canon))
    return util::fail(fmt::format("{} is inside Zelkorin's cache ({})", shown(target), shown(*canon)));
  auto state = inspect_target(target);
  if (!state) return util::fail(state.error());

  if (!is_directory_followed(from)) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return util::fail(fmt::format("cannot create {}: {}", shown(target), util::error_text(ec)));
    if (auto recorded = write_cache_location(home, target); !recorded) return util::fail(recorded.error());
    return MoveOutcome{MoveKind::Nothing, 0, 0, from, target};
  }
  if (auto free = check_no_held_build_dirs(from); !free) return util::fail(free.error());
  // Across volumes the room is known to suffice before anything changes.
  const bool across = !space::same_volume(from, landing_of(target, state->existed));
  std::optional<std::uint64_t> needed;
  if (across) {
    auto room = room_for_copy(from, target, state->existed);
    if (!room) return util::fail(room.error());
    needed = *room;
  }
  if (auto marked = mark_owned(from); !marked) return util::fail(marked.error());

  MoveJournal journal{from, target, state->existed, false};
  if (auto written = write_move_journal(home, journal); !written) return util::fail(written.error());
  if (across) return copy_across_volumes(home, journal, needed, progress);
  if (state->existed) {
    bool other_mount = false;
    if (auto filled = fill_by_rename(from, target, other_mount); !filled)
      return util::fail(fail_and_undo(
          fmt::format("cannot move {} to {}: {}", shown(from), shown(target), filled.error().message), home, journal));
    if (other_mount) return copy_across_volumes(home, journal, needed, progress);
  } else {
    std::error_code ec;
    fs::rename(from, target, ec);
    if (ec == std::errc::cross_device_link) return copy_across_volumes(home, journal, needed, progress);
    if (ec)
      return util::fail(fail_and_undo(
          fmt::format("cannot move {} to {}: {}", shown(from), shown(target), util::error_text(ec)), home, journal));
  }
  if (auto recorded = write_cache_location(home, target); !recorded) return util::fail(recorded.error());
  // Before the journal goes: a move cut short here is re-pointed by recovery.
  auto repointed = repoint_links(target, old_roots_of(from), target);
  if (auto gone = remove_move_journal(home); !gone) return util::fail(gone.error());
  if (!repointed)
    return util::fail(fmt::format("Zelkorin's cache is now {}, but {}", shown(target), repointed.error().message));
  return MoveOutcome{MoveKind::Renamed, 0, 0, from, target};
}

}  // namespace

util::Result<CacheLocation> read_cache_location(const fs::path& home) {
  auto file = home / "cache.json";
  auto default_dir = home / "cache";
  auto text = platform::read_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return CacheLocation{default_dir, false};
    return util::fail(fmt::format("cannot read {}, which says where Zelkorin's cache is: {}", shown(file),
                                  util::error_text(text.error())));
  }
  auto value = util::parse_json(*text);
  auto dir = value.and_then([](const boost::json::value& record) { return util::json_string(record, "dir"); });
  if (!dir || !util::json_number_is(*value, "format", 1) || !fs::path(*dir).is_absolute()) {
    return util::fail(fmt::format(
        "{} does not say where Zelkorin's cache is (`zelko cache move` writes it); without it the cache is {}",
        shown(file), shown(default_dir)));
  }
  return CacheLocation{std::move(*dir), true};
}

util::Result<void> write_cache_location(const fs::path& home, const fs::path& dir) {
  const fs::path file = home / "cache.json";
  const fs::path default_dir = home / "cache";
  auto canonical_default = util::canonicalize_simple(default_dir);
  if (same_path(dir, default_dir) || (canonical_default && same_path(dir, *canonical_default))) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec)
      return util::fail(fmt::format("cannot remove {}: {}", shown(file), util::error_text(ec)));
    (void)platform::flush_dir(home);
    return {};
  }
  boost::json::object record;
  record["format"] = 1;
  record["dir"] = shown(dir);
  if (auto written = util::write_json_durable(file, record); !written)
    return util::fail(fmt::format("cannot write {}: {}", shown(file), util::error_text(written.error())));
  return {};
}

util::Result<CacheDir> open_cache(const fs::path& home, const WaitNote& on_wait) {
  if (moving) return util::fail("Zelkorin's cache was used by the command moving it");
  // A move cut short: finished or undone now if nothing else uses the cache.
  if (exists_no_follow(journal_path(home)))
    if (auto recovered = replay_alone(home, on_wait, false); !recovered) return util::fail(recovered.error());
  bool noted = false;
  std::optional<util::LockFile> lock;
  for (;;) {
    lock = take_shared_cache_lock(home / "cache.lock", on_wait, noted);
    if (!lock || !exists_no_follow(journal_path(home))) break;
    // The mover this process waited for was cut short: nothing may use the
    // cache at either place until its journal is replayed.
    lock.reset();
    if (auto recovered = replay_alone(home, on_wait, true); !recovered) return util::fail(recovered.error());
  }
  {
    std::lock_guard guard(slot_mutex);
    cache_lock_slot = std::move(lock);
  }
  auto location = read_cache_location(home);
  if (!location) return tl::unexpected(location.error());
  if (location->from_file && !is_directory_followed(location->dir)) {
    return util::fail(fmt::format(
        "Zelkorin's cache is at {} (`zelko cache move` put it there), which does not exist: if it is on a disk that "
        "is not mounted, mount it; `zelko cache move DIR` starts an empty one in DIR",
        shown(location->dir)));
  }
  return CacheDir{location->dir, location->from_file};
}

util::Layout open_layout(fs::path home, const WaitNote& on_wait) {
  return util::Layout(std::move(home), [on_wait](const fs::path& home) { return open_cache(home, on_wait); });
}

void release_cache_lock() {
  std::lock_guard guard(slot_mutex);
  cache_lock_slot.reset();
}

void sync_cache_lock_slot() { std::lock_guard guard(slot_mutex); }

util::Result<void> write_move_journal(const fs::path& home, const MoveJournal& journal) {
  boost::json::object record;
  record["format"] = 1;
  record["from"] = shown(journal.from);
  record["to"] = shown(journal.to);
  record["to_existed"] = journal.to_existed;
  record["copy"] = journal.copy;
  const fs::path path = journal_path(home);
  if (auto written = util::write_json_durable(path, record); !written)
    return util::fail(fmt::format("cannot write {}: {}", shown(path), util::error_text(written.error())));
  return {};
}

util::Result<void> remove_move_journal(const fs::path& home) {
  const fs::path path = journal_path(home);
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return util::fail(fmt::format("cannot remove {}: {}", shown(path), util::error_text(ec)));
  (void)platform::flush_dir(home);
  return {};
}

util::Result<void> recover_interrupted_move(const fs::path& home, const WaitNote& on_note) {
  bool present = false;
  auto journal = read_move_journal(home, present);
  if (!journal) return util::fail(journal.error());
  if (!present) return {};
  auto location = read_cache_location(home);
  if (!location) return util::fail(location.error());

  if (same_place(location->dir, journal->to)) {
    // Complete but for the old copy.
    if (journal->copy && exists_no_follow(journal->from)) {
      if (on_note)
        on_note(fmt::format("removing the old copy of Zelkorin's cache, {}, which a move left", shown(journal->from)));
      if (auto removed = remove_owned_tree(journal->from, home, journal->to, false); !removed)
        return util::fail(fmt::format("cannot remove the old copy of Zelkorin's cache, {}: {}", shown(journal->from),
                                      removed.error().message));
    }
    repoint_after_move(*journal, on_note);
    return remove_move_journal(home);
  }
  if (!exists_no_follow(journal->from) && is_directory_followed(journal->to)) {
    // Renamed, or copied with the old tree gone, but not yet recorded: the
    // target holds the only copy, which an undo would delete.
    if (auto recorded = write_cache_location(home, journal->to); !recorded) return recorded;
    repoint_after_move(*journal, on_note);
    return remove_move_journal(home);
  }
  return undo_move(home, *journal);
}

util::Result<void> undo_move(const fs::path& home, const MoveJournal& journal) {
  // A target filled by rename gives its entries back (on another volume
  // nothing went there by rename).
  if (!journal.copy && journal.to_existed && is_directory_followed(journal.from) &&
      is_directory_followed(journal.to)) {
    bool across = false;
    if (auto moved = move_entries(journal.to, journal.from, across); !moved)
      return util::fail(fmt::format("cannot move Zelkorin's cache back from {} to {}: {}", shown(journal.to),
                                    shown(journal.from), moved.error().message));
  }
  if (journal.copy) {
    // A directory that was there before the move (a mount point, say) stays.
    if (auto removed = remove_owned_tree(journal.to, home, journal.from, journal.to_existed); !removed)
      return util::fail(fmt::format("cannot remove the unfinished copy of Zelkorin's cache in {}: {}",
                                    shown(journal.to), removed.error().message));
  }
  if (journal.to_existed && !is_directory_followed(journal.to)) {
    std::error_code ec;
    fs::create_directory(journal.to, ec);
    if (ec) return util::fail(fmt::format("cannot create {} again: {}", shown(journal.to), util::error_text(ec)));
  }
  return remove_move_journal(home);
}

util::Error fail_and_undo(std::string message, const fs::path& home, const MoveJournal& journal) {
  auto undone = undo_move(home, journal);
  if (undone) return util::Error{util::ErrorKind::Other, std::move(message)};
  return util::Error{util::ErrorKind::Other,
                     fmt::format("{}; and undoing the move failed: {}", message, undone.error().message)};
}

std::vector<fs::path> old_roots_of(const fs::path& from) {
  std::vector<fs::path> roots{from};
  // The old tree may be gone already (recovery after a rename): its
  // parent still gives the canonical form.
  auto canonical = util::canonicalize_simple(from);
  if (!canonical && from.has_parent_path()) {
    auto parent = util::canonicalize_simple(from.parent_path());
    if (parent) canonical = *parent / from.filename();
  }
  if (canonical && !same_path(*canonical, from)) roots.push_back(*canonical);
  return roots;
}

util::Result<void> copy_tree(const fs::path& src, const fs::path& dst, CopyState& state) {
  auto failed = [](const fs::path& path, std::error_code ec) {
    return util::fail(fmt::format("{}: {}", shown(path), util::error_text(ec)));
  };
  // The root may be a link its user made; below it, links are never entered.
  auto dir_stat = platform::stat_path(src, true);
  if (!dir_stat) return failed(src, dir_stat.error());
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return failed(dst, ec);

  auto names = names_marker_first(src);
  if (!names) return failed(src, names.error());

  for (const auto& name : *names) {
    const fs::path from = src / name;
    const fs::path to = dst / name;
    auto stat = platform::stat_path(from, false);
    if (!stat) return failed(from, stat.error());
    if (stat->link) {
      fs::path target = fs::read_symlink(from, ec);
      if (ec) return failed(from, ec);
      fs::create_symlink(rebased(target, state.old_roots, state.new_root), to, ec);
      if (ec) return failed(from, ec);
      continue;
    }
    if (stat->directory) {
      if (auto copied = copy_tree(from, to, state); !copied) return copied;
      continue;
    }
    if (!stat->regular) return failed(from, std::make_error_code(std::errc::not_supported));
    if (stat->links >= 2) {
      auto [known, fresh] = state.linked.try_emplace({stat->volume, stat->index}, to);
      if (!fresh) {
        fs::create_hard_link(known->second, to, ec);
        if (ec) return failed(from, ec);
        continue;
      }
    }
    auto input = platform::InputFile::open(from);
    if (!input) return failed(from, input.error());
    auto output = platform::NewFile::create(to, stat->exec_bits);
    if (!output) return failed(from, output.error());
    auto copied = platform::copy_file_contents(*input, *output);
    if (!copied) return failed(from, copied.error());
    if (auto kept = output->set_permissions(stat->permissions); !kept) return failed(from, kept.error());
    if (auto kept = output->set_modified_ns(stat->mtime_ns); !kept) return failed(from, kept.error());
    if (auto closed = output->close(); !closed) return failed(from, closed.error());
    state.files += 1;
    state.bytes += stat->size;
    if (state.on_copied) state.on_copied(state.bytes, state.total);
  }
  if (auto kept = platform::set_modified_ns(dst, dir_stat->mtime_ns); !kept) return failed(dst, kept.error());
  fs::permissions(dst, static_cast<fs::perms>(dir_stat->permissions), ec);
  if (ec) return failed(dst, ec);
  return {};
}

util::Result<void> repoint_links(const fs::path& dir, const std::vector<fs::path>& old_roots, const fs::path& new_root) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return util::fail(fmt::format("cannot read {}: {}", shown(dir), util::error_text(ec)));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    auto status = it->symlink_status(ec);
    if (ec) return util::fail(fmt::format("cannot read {}: {}", shown(path), util::error_text(ec)));
    if (fs::is_symlink(status)) {
      fs::path target = fs::read_symlink(path, ec);
      if (ec) return util::fail(fmt::format("cannot read the link {}: {}", shown(path), util::error_text(ec)));
      fs::path moved = rebased(target, old_roots, new_root);
      if (moved == target) continue;
      fs::remove(path, ec);
      if (!ec) fs::create_symlink(moved, path, ec);
      if (ec)
        return util::fail(fmt::format("the link {} to {} could not be pointed at {}: {}", shown(path), shown(target),
                                      shown(moved), util::error_text(ec)));
    } else if (fs::is_directory(status)) {
      if (auto inner = repoint_links(path, old_roots, new_root); !inner) return inner;
    }
  }
  if (ec) return util::fail(fmt::format("cannot read {}: {}", shown(dir), util::error_text(ec)));
  return {};
}

util::Result<void> remove_owned_tree(const fs::path& dir, const fs::path& home, const fs::path& other,
                                     bool keep_dir) {
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return util::fail(util::error_text(ec));
  const fs::path path = normal(fs::absolute(dir, ec));
  if (path == path.root_path()) return util::fail("it is the root directory");
  if (within(home, path)) return util::fail(fmt::format("it is or holds Zelkorin's home {}", shown(home)));
  if (!other.empty() && within(other, path)) return util::fail(fmt::format("it holds {}", shown(other)));
  if (status.type() == fs::file_type::symlink) {
    // The cache's root may be a link its user made (to another disk, say):
    // the tree it leads to goes when it is the cache's own, then the link.
    // A link that leads nowhere (its tree went already) goes alone.
    if (auto target = util::canonicalize_simple(path)) {
      if (!is_directory_followed(*target)) return util::fail("it is not a directory");
      if (auto removed = remove_owned_tree(*target, home, other, keep_dir); !removed) return removed;
    }
    if (!keep_dir && !fs::remove(path, ec) && ec) return util::fail(util::error_text(ec));
    return {};
  }
  if (status.type() != fs::file_type::directory) return util::fail("it is not a directory");

  const fs::path marker = path / kOwnedMarker;
  std::vector<fs::path> entries;
  bool marked = false;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename() == kOwnedMarker && it->symlink_status(type_ec).type() == fs::file_type::regular)
      marked = true;
    else
      entries.push_back(it->path());
  }
  if (ec) return util::fail(util::error_text(ec));
  if (!entries.empty() && !marked)
    return util::fail(fmt::format("it is neither empty nor Zelkorin's cache (it has no {} file)", kOwnedMarker));
  // The marker goes last: a removal cut short leaves a tree still known as
  // the cache's own, for the next attempt. Links inside go as links.
  for (const auto& entry : entries) {
    if (auto removed = platform::remove_tree(entry); !removed)
      return util::fail(fmt::format("{}: {}", shown(entry), util::error_text(removed.error())));
  }
  if (marked && !fs::remove(marker, ec) && ec) return util::fail(util::error_text(ec));
  if (keep_dir) return {};
  // A mount point cannot go: it stays, empty.
  if (!fs::remove(path, ec) && ec && ec != std::errc::device_or_resource_busy) return util::fail(util::error_text(ec));
  return {};
}

util::Result<fs::path> resolve_move_target(const std::string& dir, const fs::path& cwd) {
  const fs::path joined = cwd / fs::path(dir);
  if (auto canonical = util::canonicalize_simple(joined)) return *canonical;
  const fs::path name = joined.filename();
  if (name.empty() || name == "." || name == ".." || !joined.has_parent_path() ||
      joined.parent_path() == joined)
    return util::fail(fmt::format("{} names no directory to move Zelkorin's cache to", dir));
  auto parent = util::canonicalize_simple(joined.parent_path());
  if (!parent)
    return util::fail(fmt::format("cannot move Zelkorin's cache into {}: {}", shown(joined.parent_path()),
                                  util::error_text(parent.error())));
  return *parent / name;
}

std::string_view move_kind_word(MoveKind kind) {
  switch (kind) {
    case MoveKind::AlreadyThere: return "already-there";
    case MoveKind::Nothing: return "nothing";
    case MoveKind::Renamed: return "renamed";
    case MoveKind::Copied: return "copied";
  }
  return "";
}

util::Result<MoveOutcome> move_cache(const fs::path& home, const fs::path& target, const MoveProgress& progress) {
  // A hold of this process's own would keep the move waiting for itself.
  release_cache_lock();
  auto lock = lock_for_move(home, progress);
  if (!lock) return util::fail(lock.error());
  moving = true;
  auto done = util::ScopeGuard([&] {
    moving = false;
    lock->release();
  });
  return move_locked(home, target, progress);
}

util::Result<void> check_no_held_build_dirs(const fs::path& cache_dir) {
  // A link in place of `builds` moves as a link: what it leads to stays
  // where it is, so whoever builds there is not in the way.
  const fs::path builds = cache_dir / "builds";
  if (platform::is_name_surrogate(builds)) return {};
  std::error_code ec;
  for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const fs::path dir = it->path();
    if (builddir::is_held(dir))
      return util::fail(fmt::format(
          "a running program holds the build directory {} (`zelko path --hold-for`); Zelkorin's cache moves when it "
          "has ended",
          shown(dir)));
    if (space::cargo_lock_held_under(dir))
      return util::fail(
          fmt::format("a Cargo is building in {}; Zelkorin's cache moves when it has finished", shown(dir)));
  }
  return {};
}

}  // namespace relocate
