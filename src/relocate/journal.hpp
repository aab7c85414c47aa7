#pragma once
// `<home>/cache-move.json`: present from a move's first change until the old
// tree, the new tree and `cache.json` agree again, so that the next process
// finishes or undoes a move that was cut short.

#include <filesystem>
#include <string>

#include "relocate/location.hpp"
#include "util/error.hpp"

namespace relocate {

struct MoveJournal {
  std::filesystem::path from;
  std::filesystem::path to;
  bool to_existed = false;  // `to` was an empty directory before the move
  bool copy = false;        // the move copies across volumes
};

std::filesystem::path journal_path(const std::filesystem::path& home);

util::Result<void> write_move_journal(const std::filesystem::path& home, const MoveJournal& journal);
util::Result<void> remove_move_journal(const std::filesystem::path& home);
// Finishes or undoes the move a journal records; the caller holds the cache
// lock exclusively.
util::Result<void> recover_interrupted_move(const std::filesystem::path& home, const WaitNote& on_note);
util::Result<void> undo_move(const std::filesystem::path& home, const MoveJournal& journal);
// Undoes the move and gives `message`, extended when the undo fails too.
util::Error fail_and_undo(std::string message, const std::filesystem::path& home, const MoveJournal& journal);

}  // namespace relocate
