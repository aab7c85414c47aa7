#pragma once
// Where the cache lives, and the shared hold on it that keeps a move away.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/layout.hpp"

namespace relocate {

struct CacheLocation {
  std::filesystem::path dir;
  bool from_file = false;
};

using CacheDir = util::OpenedCache;

// Told the note of a wait before it starts ("waiting for Zelkorin's cache to
// finish moving"), for the caller to show: relocate itself prints nothing.
using WaitNote = std::function<void(std::string_view note)>;

util::Result<CacheLocation> read_cache_location(const std::filesystem::path& home);

// Runs once per process: takes the shared cache lock for the process's life
// (waiting while a move holds it) and reads where the cache is.
util::Result<CacheDir> open_cache(const std::filesystem::path& home, const WaitNote& on_wait);

// The process's layout: the home given, with the cache opened as above on its
// first use. Each main builds it once and passes it down.
util::Layout open_layout(std::filesystem::path home, const WaitNote& on_wait);

void release_cache_lock();

}  // namespace relocate
