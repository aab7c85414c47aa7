#pragma once
// Where the cache lives, and the shared hold on it that keeps a move away.

#include <filesystem>
#include <string>

#include "util/error.hpp"
#include "util/records.hpp"

namespace relocate {

struct CacheLocation {
  std::filesystem::path dir;
  bool from_file = false;
};

util::Result<CacheLocation> read_cache_location(const std::filesystem::path& home);
util::Result<CacheLocation> cache_dir();

// Runs once per process: takes the shared cache lock for the process's life and
// reads where the cache is.
util::Result<util::CacheDir> open_cache();

void release_cache_lock();

}  // namespace relocate
