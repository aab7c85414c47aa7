#pragma once
// Where the cache lives, the shared hold on it that keeps a move away, and
// the move itself: journalled, so that the next process finishes or undoes a
// move that was cut short.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.hpp"
#include "util/layout.hpp"

namespace relocate {

struct CacheLocation {
  std::filesystem::path dir;
  bool from_file = false;
};

using CacheDir = util::OpenedCache;

// Told a note for the caller to show (the wait for a move, the removal of an
// old copy a move left): relocate itself prints nothing.
using WaitNote = std::function<void(std::string_view note)>;

// The file a cache root carries so that a move or its recovery deletes only
// a tree that is the cache's own.
inline constexpr std::string_view kOwnedMarker = ".zelko-owned";

util::Result<CacheLocation> read_cache_location(const std::filesystem::path& home);
// Records `dir` as the cache's place; the default place removes the record.
util::Result<void> write_cache_location(const std::filesystem::path& home, const std::filesystem::path& dir);

// Runs once per process: replays a move's journal when nothing else uses the
// cache, takes the shared cache lock for the process's life (waiting while a
// move holds it) and reads where the cache is.
util::Result<CacheDir> open_cache(const std::filesystem::path& home, const WaitNote& on_wait);

// The process's layout: the home given, with the cache opened as above on its
// first use. Each main builds it once and passes it down.
util::Layout open_layout(std::filesystem::path home, const WaitNote& on_wait);

void release_cache_lock();
// Waits for a thread that is changing the process's hold, changing nothing.
void sync_cache_lock_slot();

// `<home>/cache-move.json`: present from a move's first change until the old
// tree, the new tree and `cache.json` agree again.
struct MoveJournal {
  std::filesystem::path from;
  std::filesystem::path to;
  bool to_existed = false;  // `to` was an empty directory before the move
  bool copy = false;        // the move copies across volumes
};

util::Result<void> write_move_journal(const std::filesystem::path& home, const MoveJournal& journal);
util::Result<void> remove_move_journal(const std::filesystem::path& home);
// Finishes or undoes the move a journal records; the caller holds the cache
// lock exclusively.
util::Result<void> recover_interrupted_move(const std::filesystem::path& home, const WaitNote& on_note);
util::Result<void> undo_move(const std::filesystem::path& home, const MoveJournal& journal);
// Undoes the move and gives `message`, extended when the undo fails too.
util::Error fail_and_undo(std::string message, const std::filesystem::path& home, const MoveJournal& journal);

// The forms under which the old cache was reachable: as recorded, then its
// canonical form when that differs.
std::vector<std::filesystem::path> old_roots_of(const std::filesystem::path& from);

struct CopyState {
  std::vector<std::filesystem::path> old_roots;
  std::filesystem::path new_root;
  // (volume, index) of a file with several links → its first copy.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::filesystem::path> linked;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  std::function<void(std::uint64_t bytes, std::uint64_t total)> on_copied;
};

// Copies a tree keeping hard-link groups as one file, links (re-pointed out
// of the old roots), permissions and last-write times; errors read "{}: {}"
// (a path, the error).
util::Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst, CopyState& state);
// Points the links under `dir` that lead into an old root at the same place
// under the new root.
util::Result<void> repoint_links(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& old_roots,
                                 const std::filesystem::path& new_root);
// Deletes `dir` with everything in it (`dir` itself stays with `keep_dir`,
// and a mount point stays empty), only when it is empty or carries the
// cache's marker, and never `/`, the home, or an ancestor of the home or of
// `other`; a missing `dir` is fine. Links inside go as links, never followed.
util::Result<void> remove_owned_tree(const std::filesystem::path& dir, const std::filesystem::path& home,
                                     const std::filesystem::path& other, bool keep_dir);

util::Result<std::filesystem::path> resolve_move_target(const std::string& dir, const std::filesystem::path& cwd);

enum class MoveKind { AlreadyThere, Nothing, Renamed, Copied };
std::string_view move_kind_word(MoveKind kind);

struct MoveOutcome {
  MoveKind kind = MoveKind::AlreadyThere;
  std::uint64_t bytes = 0;  // copied only
  std::uint64_t files = 0;  // copied only
  std::filesystem::path from;
  std::filesystem::path to;
};

// What the move tells its caller while it runs, and the one thing it asks.
struct MoveProgress {
  // A note: once when other processes hold the cache and the move waits for
  // them, and the removal of an old copy that an earlier move left.
  std::function<void(std::string_view text)> note;
  // After each file copied across volumes.
  std::function<void(std::uint64_t bytes, std::uint64_t total)> copied;
  // The markers of the running sessions (`pid`, `cwd`), to name who is waited for.
  std::function<std::vector<boost::json::value>()> live_sessions;
};

util::Result<MoveOutcome> move_cache(const std::filesystem::path& home, const std::filesystem::path& target,
                                     const MoveProgress& progress);
// Refuses while a running program or a running Cargo holds a build directory.
util::Result<void> check_no_held_build_dirs(const std::filesystem::path& cache_dir);

}  // namespace relocate
