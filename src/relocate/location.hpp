#pragma once
// Where the cache lives, and the shared hold on it that keeps a move away:
// each process opens the cache once, replaying a move that was cut short.

#include <filesystem>
#include <functional>
#include <string_view>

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

// Set only in the process that moves the cache, only while it moves it: a
// use of the cache there is refused.
void set_moving(bool moving);

}  // namespace relocate
