/*
 * Reads, writes and removes the journal a cache move keeps in the home, and replays it.
 * recover_interrupted_move compares the journal with where `cache.json` now puts the cache and
 * with what exists at both ends. It then either finishes the move, by deleting a leftover old
 * copy, re-pointing links and recording the target, or hands it to undo_move. undo_move moves
 * renamed entries back, deletes an unfinished copy and recreates a target directory that existed
 * before. Both paths end by removing the journal, whose absence tells later processes the move is
 * settled; fail_and_undo wraps undo_move for a move that fails while it runs.
 */
#include "relocate/journal.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "relocate/places.hpp"
#include "relocate/tree.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace relocate {
namespace fs = std::filesystem;
namespace {

// `present` starts true so that every error path reports a journal that is there but unusable.
// Only a missing file clears it, and the empty journal returned then means nothing. Any other read
// error, text that is not JSON, a format other than 1, or a member that is absent or of the wrong
// type fails, and the caller stops.
util::Result<MoveJournal> read_move_journal(const fs::path& home, bool& present) {
  const fs::path path = journal_path(home);
  auto text = platform::read_file(path);
  present = true;
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      present = false;
      return MoveJournal{};
    }
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(path), util::error_text(text.error())));
  }
  auto value = util::parse_json(*text);
  if (!value)
    return util::fail(fmt::format("{} is not a record of a move of Zelkorin's cache: {}",
                                  util::os_to_string_lossy(path), value.error().message));
  const auto* object = value->if_object();
  // When the top-level value is not an object, every member reads as absent, so the check below
  // rejects it.
  auto member = [&](std::string_view name) { return object ? object->if_contains(name) : nullptr; };
  const auto *from = member("from"), *to = member("to"), *to_existed = member("to_existed"), *copy = member("copy");
  if (!util::json_number_is(*value, "format", 1) || !from || !from->is_string() || !to || !to->is_string() ||
      !to_existed || !to_existed->is_bool() || !copy || !copy->is_bool())
    return util::fail(fmt::format("{} is not a record of a move of Zelkorin's cache", util::os_to_string_lossy(path)));
  return MoveJournal{std::string(from->get_string()), std::string(to->get_string()), to_existed->get_bool(),
                     copy->get_bool()};
}

// The cache now lives at the journal's target: links that still lead into
// the old place are pointed at the new one.
void repoint_after_move(const MoveJournal& journal, const WaitNote& on_note) {
  // A failure here does not fail the recovery: it reaches the caller only as a note, since the
  // cache already lives at the target.
  auto repointed = repoint_links(journal.to, old_roots_of(journal.from), journal.to);
  if (!repointed && on_note)
    on_note(fmt::format("Zelkorin's cache is now {}, but {}", util::os_to_string_lossy(journal.to),
                        repointed.error().message));
}

}  // namespace

fs::path journal_path(const fs::path& home) { return home / "cache-move.json"; }

util::Result<void> write_move_journal(const fs::path& home, const MoveJournal& journal) {
  boost::json::object record;
  record["format"] = 1;
  record["from"] = util::os_to_string_lossy(journal.from);
  record["to"] = util::os_to_string_lossy(journal.to);
  record["to_existed"] = journal.to_existed;
  record["copy"] = journal.copy;
  const fs::path path = journal_path(home);
  if (auto written = util::write_json_durable(path, record); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(path), util::error_text(written.error())));
  return {};
}

util::Result<void> remove_move_journal(const fs::path& home) {
  const fs::path path = journal_path(home);
  std::error_code ec;
  // fs::remove reports a missing file as false without an error code; this turns that into an
  // error, so removing a journal that is not there fails.
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(path), util::error_text(ec)));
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

  // The record already names the target, so the move got as far as recording it; for a copy only
  // the old tree may remain. `same_place` also matches the two when one is reached through a link.
  if (same_place(location->dir, journal->to)) {
    // Complete but for the old copy.
    if (journal->copy && exists_no_follow(journal->from)) {
      if (on_note)
        on_note(fmt::format("removing the old copy of Zelkorin's cache, {}, which a move left",
                            util::os_to_string_lossy(journal->from)));
      // With `keep_dir` false the old root itself goes too, and passing `journal->to` as `other`
      // keeps the deletion away from any ancestor of the new cache.
      if (auto removed = remove_owned_tree(journal->from, home, journal->to, false); !removed)
        return util::fail(fmt::format("cannot remove the old copy of Zelkorin's cache, {}: {}",
                                      util::os_to_string_lossy(journal->from), removed.error().message));
    }
    repoint_after_move(*journal, on_note);
    return remove_move_journal(home);
  }
  // A `from` that is a dangling link still counts as existing here, so that case falls through to
  // the undo.
  if (!exists_no_follow(journal->from) && is_directory_followed(journal->to)) {
    // Renamed, or copied with the old tree gone, but not yet recorded: the
    // target holds the only copy, which an undo would delete.
    if (auto recorded = write_cache_location(home, journal->to); !recorded) return recorded;
    repoint_after_move(*journal, on_note);
    return remove_move_journal(home);
  }
  // Anything else, such as the old tree still being there or the target missing, means the move
  // had not reached its target, so it is undone.
  return undo_move(home, *journal);
}

util::Result<void> undo_move(const fs::path& home, const MoveJournal& journal) {
  // A target filled by rename gives its entries back (on another volume
  // nothing went there by rename).
  if (!journal.copy && journal.to_existed && is_directory_followed(journal.from) && is_directory_followed(journal.to)) {
    // `across` is filled by move_entries but not looked at here.
    bool across = false;
    if (auto moved = move_entries(journal.to, journal.from, across); !moved)
      return util::fail(fmt::format("cannot move Zelkorin's cache back from {} to {}: {}",
                                    util::os_to_string_lossy(journal.to), util::os_to_string_lossy(journal.from),
                                    moved.error().message));
  }
  if (journal.copy) {
    // A directory that was there before the move (a mount point, say) stays.
    if (auto removed = remove_owned_tree(journal.to, home, journal.from, journal.to_existed); !removed)
      return util::fail(fmt::format("cannot remove the unfinished copy of Zelkorin's cache in {}: {}",
                                    util::os_to_string_lossy(journal.to), removed.error().message));
  }
  // A target that was an empty directory before the move is left as one even if it has disappeared
  // since; create_directory makes no missing parents.
  if (journal.to_existed && !is_directory_followed(journal.to)) {
    std::error_code ec;
    fs::create_directory(journal.to, ec);
    if (ec)
      return util::fail(
          fmt::format("cannot create {} again: {}", util::os_to_string_lossy(journal.to), util::error_text(ec)));
  }
  // This is reached only after every step succeeded: a failure above leaves the journal, so the
  // next process tries the undo again.
  return remove_move_journal(home);
}

// The result is always of kind Other. For example, `cannot copy …: X` with a failing undo becomes
// `cannot copy …: X; and undoing the move failed: Y`.
util::Error fail_and_undo(std::string message, const fs::path& home, const MoveJournal& journal) {
  auto undone = undo_move(home, journal);
  if (undone) return util::Error{util::ErrorKind::Other, std::move(message)};
  return util::Error{util::ErrorKind::Other,
                     fmt::format("{}; and undoing the move failed: {}", message, undone.error().message)};
}

}  // namespace relocate
