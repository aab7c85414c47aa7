#pragma once
// Removing one entry of the cache, unless something still uses it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "space/entry.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace space {

struct Removed {};
struct InUse {
  std::string text;
};
struct RemovalFailed {
  std::string text;
};
using RemovalOutcome = std::variant<Removed, InUse, RemovalFailed>;

RemovalOutcome remove_entry(const std::filesystem::path& cache_dir, const CacheEntry& entry);
// The same with the user's home `env` names, where a build directory's
// workspace checkout ends.
RemovalOutcome remove_entry(const std::filesystem::path& cache_dir, const CacheEntry& entry,
                            const util::Environment& env);
RemovalOutcome build_dir_in_use(const std::filesystem::path& cache_dir, const std::filesystem::path& path,
                                const std::vector<std::filesystem::path>& extra_paths, bool is_build_dir,
                                const util::Environment& env);

// Running processes but this one; "cannot list the running processes, so
// cannot tell which build directories they use: {}" on failure.
util::Result<std::vector<platform::ProcessEntry>> list_running_processes();
bool is_cargo_lock_name(const std::filesystem::path& path);
// True when another process holds one of Cargo's lock files in the directory.
bool cargo_lock_held_under(const std::filesystem::path& dir);

}  // namespace space
