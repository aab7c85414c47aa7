#pragma once
// The move of the cache to another place: a rename on one volume, a copy and
// the removal of the old tree across volumes, journalled so that the next
// process finishes or undoes a move that was cut short.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace relocate {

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
