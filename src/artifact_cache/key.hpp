#pragma once
// The unit key: which compiler runs the cache serves, and the digest of what
// makes two runs the same unit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_cache/unit_env.hpp"
#include "util/error.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

// What names a cacheable compiler run and what lookup and store need of it.
struct CacheKey {
  fs::path artifacts_dir;
  std::string key;  // 32 hex digits
  fs::path out_dir;
  std::string stem;
  fs::path cwd;
  std::optional<std::string> out_dir_env;
  std::optional<std::string> object_key;
  bool workspace_unit = false;
  bool links = false;
};

// The key of one compiler run, or the reason it is not cached (the outcome
// "off"). `args` are the compiler's arguments without the compiler's path;
// `home` is the program's home, whose registry sources are no workspace's.
util::Result<CacheKey> cache_key(const std::optional<fs::path>& artifacts_dir, std::string_view compiler_identity,
                                 const std::optional<fs::path>& driver_exe, const std::vector<std::string>& args,
                                 const UnitEnv& env, const fs::path& home);

// Variables Cargo sets per unit that enter the key.
bool is_unit_env_var(std::string_view name);
// Whether an `--emit` value includes linking.
bool emit_includes_link(std::string_view emit);
// A digest of every file under a build script's output directory.
util::Result<std::string> out_dir_digest(const fs::path& dir);

}  // namespace artifact_cache
