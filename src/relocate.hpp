#pragma once
// Where the cache lives, and the shared hold on it that keeps a move away.

#include <filesystem>
#include <string>

#include "util/error.hpp"
#include "util/layout.hpp"

namespace relocate {

struct CacheLocation {
  std::filesystem::path dir;
  bool from_file = false;
};

struct CacheDir {
  std::filesystem::path dir;
  bool moved = false;
};

util::Result<CacheLocation> read_cache_location(const std::filesystem::path& home);
util::Result<CacheLocation> cache_dir();

// Runs once per process: takes the shared cache lock for the process's life and
// reads where the cache is.
util::Result<CacheDir> open_cache(const std::filesystem::path& home);

// The process's layout: the home given and the cache opened as above. Each
// main builds it once and passes it down.
util::Layout open_layout(std::filesystem::path home);

// The process's cache directory: opened on the first call and then fixed for
// the process's life; a failure is kept and given to every caller.
util::Result<CacheDir> resolved_cache_dir();

void release_cache_lock();

}  // namespace relocate
