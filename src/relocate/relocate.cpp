/*
 * Moves the cache to a new directory under the exclusive cache lock. move_cache gives up this
 * process's own shared hold, takes the lock (saying who it waits for) and flags the process as
 * moving. move_locked then replays any leftover journal and settles the trivial cases. Next it
 * checks the target, the build directories and, across volumes, the free room, then marks the
 * cache's root and writes the journal before the first change. The cache goes by one rename, by
 * renaming its entries into an existing empty target, or by copying it to another volume;
 * `cache.json` is written before the journal is removed, and a failure before the record is
 * written is undone.
 */
#include "relocate/relocate.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "builddir/builddir.hpp"
#include "platform/fs.hpp"
#include "relocate/journal.hpp"
#include "relocate/location.hpp"
#include "relocate/places.hpp"
#include "relocate/tree.hpp"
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

// mark_owned accepts any regular file already at the marker's name, so this text is never checked.
constexpr std::string_view kOwnedMarkerText = "Zelkorin's cache; a move of it may delete this directory\n";

// The cache moves only when it is the one place that can hold it and nobody
// can write into it.
struct TargetState {
  bool existed = false;
};

// Looks at the target without following a link, so a link to a directory is refused as not a
// directory. A missing target gives `existed` false and an empty directory gives true; any entry
// inside refuses the move.
util::Result<TargetState> inspect_target(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (status.type() == fs::file_type::not_found) return TargetState{false};
  if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(target), util::error_text(ec)));
  if (status.type() != fs::file_type::directory)
    return util::fail(fmt::format("{} is not a directory", util::os_to_string_lossy(target)));
  fs::directory_iterator it(target, ec);
  if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(target), util::error_text(ec)));
  if (it != fs::directory_iterator())
    return util::fail(
        fmt::format("{} is not empty: Zelkorin's cache moves to a directory that does not exist or is empty",
                    util::os_to_string_lossy(target)));
  return TargetState{true};
}

// An empty directory that exists on the cache's volume is filled where it
// is, entry by entry, and the old root goes once it is empty; an undo moves
// the entries back.
util::Result<void> fill_by_rename(const fs::path& from, const fs::path& to, bool& across) {
  // When move_entries sets `across`, the old root is kept and success is returned, so the caller
  // copies instead. Otherwise the emptied old root is removed, and a root that has already
  // vanished is fine.
  if (auto moved = move_entries(from, to, across); !moved || across) return moved;
  std::error_code ec;
  if (!fs::remove(from, ec) && ec)
    return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(from), util::error_text(ec)));
  return {};
}

// The marker goes into the cache's root before any journal names it, so
// that whatever a move or its recovery deletes is known to be the cache.
util::Result<void> mark_owned(const fs::path& cache_dir) {
  const fs::path marker = cache_dir / kOwnedMarker;
  std::error_code ec;
  // An existing regular marker is kept as it is; for anything else at that name, a directory or a
  // link, the write is attempted anyway.
  if (fs::symlink_status(marker, ec).type() == fs::file_type::regular) return {};
  if (auto written = util::write_bytes(marker, kOwnedMarkerText); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(marker), util::error_text(written.error())));
  return {};
}

std::string waiting_text(const MoveProgress& progress) {
  std::vector<std::string> names;
  if (progress.live_sessions) {
    for (const auto& marker : progress.live_sessions()) {
      const auto* object = marker.if_object();
      const auto* pid = object ? object->if_contains("pid") : nullptr;
      const auto* cwd = object ? object->if_contains("cwd") : nullptr;
      // A marker without `pid` shows `null`, and one without a string `cwd` shows an empty place.
      // For example, `{"pid": 42, "cwd": "/w"}` gives `process 42 in /w`.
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
    return util::fail(fmt::format("cannot lock {}: {}", util::os_to_string_lossy(lock_path), util::error_text(ec)));
  };
  if (auto made = util::ensure_dir(lock_path.parent_path()); !made) return cannot_lock(made.error());
  // The lock is tried first without blocking, so the waiting note appears only when someone holds
  // the cache; after that, lock_exclusive blocks.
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
  // For example, a new `/mnt/d/cache` lands on the volume of `/mnt/d`, while an existing empty
  // `/mnt/d` counts as itself. A target with no parent is its own landing.
  return target_existed || !target.has_parent_path() ? target : target.parent_path();
}

// The room a copy needs: the cache's size now, each file with several links
// once, against what the target's volume has free.
util::Result<std::uint64_t> room_for_copy(const fs::path& from, const fs::path& target, bool target_existed) {
  // The size is measured at the current time. A shortfall is an Invalid error, and the measured
  // size becomes the copy's progress total.
  const std::uint64_t needed = space::classified_bytes(space::classify_entries(from, util::now_unix_ns()));
  const fs::path volume = landing_of(target, target_existed);
  auto space = space::volume_free_and_total(volume);
  if (!space)
    return util::fail(fmt::format("cannot measure the free space of {}: {}", util::os_to_string_lossy(volume),
                                  util::error_text(space.error())));
  const std::uint64_t available = space->second;
  if (needed > available)
    return util::fail(
        util::Error{util::ErrorKind::Invalid,
                    fmt::format("Zelkorin's cache takes {}, and {} has {} free", util::format_size(needed),
                                util::os_to_string_lossy(volume), util::format_size(available))});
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
    // The undo uses the journal as written, which still names a rename.
    if (!room) return util::fail(fail_and_undo(room.error().message, home, journal));
    needed = *room;
  }
  // The journal on disk says rename until the write below succeeds, so a failed write is undone as
  // a rename.
  const MoveJournal renaming = journal;
  journal.copy = true;
  if (auto written = write_move_journal(home, journal); !written)
    return util::fail(fail_and_undo(written.error().message, home, renaming));

  CopyState state;
  state.old_roots = old_roots_of(from);
  state.new_root = target;
  state.total = *needed;
  state.on_copied = progress.copied;
  // A failed copy is undone as a copy, which removes the partial tree under the target and keeps a
  // target directory that existed before.
  if (auto copied = copy_tree(from, target, state); !copied)
    return util::fail(fail_and_undo(
        fmt::format("cannot copy Zelkorin's cache to {}: {}", util::os_to_string_lossy(target), copied.error().message),
        home, journal));
  // The copy reaches the disk before the record points at it and the old
  // tree goes.
  if (auto flushed = platform::flush_volume(target); !flushed)
    return util::fail(
        fail_and_undo(fmt::format("cannot copy Zelkorin's cache to {}: {}: {}", util::os_to_string_lossy(target),
                                  util::os_to_string_lossy(target), util::error_text(flushed.error())),
                      home, journal));
  // The usage record measured the old place.
  const fs::path usage = target / "usage.json";
  std::error_code ec;
  // A missing usage record is fine.
  if (!fs::remove(usage, ec) && ec)
    return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(usage), util::error_text(ec)));
  // From here on nothing is undone: once `cache.json` names the target, a process cut short is
  // finished by recovery, which removes the old copy.
  if (auto recorded = write_cache_location(home, target); !recorded) return util::fail(recorded.error());
  // The old root carries the marker mark_owned wrote, so remove_owned_tree accepts it; passing
  // `target` as `other` keeps the deletion away from the new cache's ancestors.
  if (auto removed = remove_owned_tree(from, home, target, false); !removed)
    return util::fail(fmt::format("Zelkorin's cache is now {}, and its old copy {} could not be removed: {}",
                                  util::os_to_string_lossy(target), util::os_to_string_lossy(from),
                                  removed.error().message));
  if (auto gone = remove_move_journal(home); !gone) return util::fail(gone.error());
  return MoveOutcome{MoveKind::Copied, state.bytes, state.files, from, target};
}

util::Result<MoveOutcome> move_locked(const fs::path& home, const fs::path& target, const MoveProgress& progress) {
  // A journal left by an earlier move that was cut short is settled first, so the location read
  // next is final.
  if (exists_no_follow(journal_path(home)))
    if (auto recovered = recover_interrupted_move(home, progress.note); !recovered)
      return util::fail(recovered.error());
  auto location = read_cache_location(home);
  if (!location) return util::fail(location.error());
  const fs::path from = location->dir;
  auto canon = util::canonicalize_simple(from);
  // Being equal in lexical or canonical form counts as already there; no journal is written and
  // nothing changes.
  if ((canon && same_path(*canon, target)) || same_path(from, target))
    return MoveOutcome{MoveKind::AlreadyThere, 0, 0, from, target};
  // A target inside the cache would be moved into itself, so it is refused.
  if (canon && within(target, *canon))
    return util::fail(fmt::format("{} is inside Zelkorin's cache ({})", util::os_to_string_lossy(target),
                                  util::os_to_string_lossy(*canon)));
  auto state = inspect_target(target);
  if (!state) return util::fail(state.error());

  // With no cache directory yet, only the target is made and recorded, and no journal is written
  // because nothing moves.
  if (!is_directory_followed(from)) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
      return util::fail(fmt::format("cannot create {}: {}", util::os_to_string_lossy(target), util::error_text(ec)));
    if (auto recorded = write_cache_location(home, target); !recorded) return util::fail(recorded.error());
    return MoveOutcome{MoveKind::Nothing, 0, 0, from, target};
  }
  // This runs before anything is written, so a held build directory stops the move with the cache
  // untouched.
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

  // `copy` starts false even across volumes; copy_across_volumes rewrites the journal with it true
  // just before copying, so an undo before then does not delete under the target.
  MoveJournal journal{from, target, state->existed, false};
  if (auto written = write_move_journal(home, journal); !written) return util::fail(written.error());
  if (across) return copy_across_volumes(home, journal, needed, progress);
  // With an existing empty target, only its entries are renamed. When move_entries reports another
  // mount there, the copy takes over, measuring the room then if it is not yet known.
  if (state->existed) {
    bool other_mount = false;
    if (auto filled = fill_by_rename(from, target, other_mount); !filled)
      return util::fail(fail_and_undo(fmt::format("cannot move {} to {}: {}", util::os_to_string_lossy(from),
                                                  util::os_to_string_lossy(target), filled.error().message),
                                      home, journal));
    if (other_mount) return copy_across_volumes(home, journal, needed, progress);
  } else {
    std::error_code ec;
    fs::rename(from, target, ec);
    // The same-volume check can miss a target on another device; the rename's cross-device error
    // then switches to copying, which measures the room at that point.
    if (ec == std::errc::cross_device_link) return copy_across_volumes(home, journal, needed, progress);
    if (ec)
      return util::fail(fail_and_undo(fmt::format("cannot move {} to {}: {}", util::os_to_string_lossy(from),
                                                  util::os_to_string_lossy(target), util::error_text(ec)),
                                      home, journal));
  }
  // A failure to record is not undone: the cache already sits at the target with the old root
  // gone, and recovery records it there.
  if (auto recorded = write_cache_location(home, target); !recorded) return util::fail(recorded.error());
  // Before the journal goes: a move cut short here is re-pointed by recovery.
  auto repointed = repoint_links(target, old_roots_of(from), target);
  if (auto gone = remove_move_journal(home); !gone) return util::fail(gone.error());
  // The journal was removed before this report, so the move counts as done and only the message
  // mentions the links.
  if (!repointed)
    return util::fail(
        fmt::format("Zelkorin's cache is now {}, but {}", util::os_to_string_lossy(target), repointed.error().message));
  return MoveOutcome{MoveKind::Renamed, 0, 0, from, target};
}

}  // namespace

util::Result<fs::path> resolve_move_target(const std::string& dir, const fs::path& cwd) {
  const fs::path joined = cwd / fs::path(dir);
  // An existing place is taken in canonical form. Otherwise the last name is kept and only the
  // parent must exist: `new` under an existing cwd `/w` gives the canonical `/w` joined with
  // `new`.
  if (auto canonical = util::canonicalize_simple(joined)) return *canonical;
  const fs::path name = joined.filename();
  // Refuses names that cannot be a new directory: a trailing separator leaves an empty name, `.`
  // and `..` are not new names, and a root is its own parent.
  if (name.empty() || name == "." || name == ".." || !joined.has_parent_path() || joined.parent_path() == joined)
    return util::fail(fmt::format("{} names no directory to move Zelkorin's cache to", dir));
  auto parent = util::canonicalize_simple(joined.parent_path());
  if (!parent)
    return util::fail(fmt::format("cannot move Zelkorin's cache into {}: {}",
                                  util::os_to_string_lossy(joined.parent_path()), util::error_text(parent.error())));
  return *parent / name;
}

std::string_view move_kind_word(MoveKind kind) {
  switch (kind) {
    case MoveKind::AlreadyThere:
      return "already-there";
    case MoveKind::Nothing:
      return "nothing";
    case MoveKind::Renamed:
      return "renamed";
    case MoveKind::Copied:
      return "copied";
  }
  // Reached only for a value outside the enum.
  return "";
}

util::Result<MoveOutcome> move_cache(const fs::path& home, const fs::path& target, const MoveProgress& progress) {
  // A hold of this process's own would keep the move waiting for itself.
  release_cache_lock();
  auto lock = lock_for_move(home, progress);
  if (!lock) return util::fail(lock.error());
  set_moving(true);
  // Runs on every return from move_locked, success or failure, clearing the flag and releasing the
  // exclusive lock.
  auto done = util::ScopeGuard([&] {
    set_moving(false);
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
  // A missing or unreadable `builds` ends the loop with no entries, as does an error part-way, and
  // the move is then allowed.
  for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Only real subdirectories are checked; links among them are skipped, like a link in place of
    // `builds`.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const fs::path dir = it->path();
    if (builddir::is_held(dir))
      return util::fail(fmt::format(
          "a running program holds the build directory {} (`zelko path --hold-for`); Zelkorin's cache moves when it "
          "has ended",
          util::os_to_string_lossy(dir)));
    if (space::cargo_lock_held_under(dir))
      return util::fail(fmt::format("a Cargo is building in {}; Zelkorin's cache moves when it has finished",
                                    util::os_to_string_lossy(dir)));
  }
  return {};
}

}  // namespace relocate
