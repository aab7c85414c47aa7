#pragma once
// The cache's records: a manifest per unit key naming what the unit read, an
// entry per content key holding its outputs, and the rewriting of the
// directories a stored text names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifact_cache/unit_env.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

struct CacheKey;

fs::path manifest_path(const CacheKey& key);

// The digest of the unit key and of everything the unit read: the values its
// variables have in `env` now, and the content of its inputs. Nothing when an
// input cannot be read.
std::optional<std::string> content_key(const fs::path& artifacts_dir, std::string_view unit_key,
                                       const std::vector<std::string>& env_deps, const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& span_deps, const fs::path& cwd,
                                       const UnitEnv& env);

using DirPairs = std::vector<std::pair<std::string, std::string>>;  // (stored, current)
std::string rewrite_dirs(std::string_view bytes, const DirPairs& pairs);

// Whether `name` can be a file of an entry: a plain file name, never empty,
// ".", ".." or holding a directory separator.
bool is_entry_file_name(std::string_view name);

}  // namespace artifact_cache
