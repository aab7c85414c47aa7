#pragma once
// The dep-info file the compiler writes beside a unit's outputs: what the
// unit read. It is read once per compile, and both the store and the event
// take what they need from that one reading.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

struct CacheKey;

// One "# env-dep:NAME=VALUE" line; no value when the line has no "=" (the
// variable was unset when the compiler read it).
struct EnvDep {
  std::string name;
  std::optional<std::string> value;
};

struct DepInfo {
  std::vector<EnvDep> env_deps;  // in the file's order
  // The first rule's prerequisites as written (relative to the compiler's
  // directory, or absolute); nothing when the file has no rule.
  std::optional<std::vector<std::string>> inputs;
};

// `<out-dir>/<stem>.d` of the key's unit.
fs::path dep_info_file(const CacheKey& key);
// Reads and parses a dep-info file; "no dep-info: ..." when it cannot be read
// or is not UTF-8.
util::Result<DepInfo> read_dep_info(const fs::path& file);
// The paths of a dep-info line's dependency list ("\ " is a blank in a path).
std::vector<std::string> split_dep_paths(std::string_view text);

// The rest of `path` after `dir` when `dir`'s components begin it ("/t/out/a"
// in "/t/out" gives "/a"; "/t/output" is not in it), both as text.
std::optional<std::string> rest_inside(std::string_view path, std::string_view dir);

// What the cache records of a unit's reads: the names of the variables, and
// for a workspace unit its inputs (a file in OUT_DIR as "<OUT_DIR>/rest").
struct UnitInputs {
  std::vector<std::string> env_deps;
  std::vector<std::string> inputs;
};
// Every input must be readable and older than the compilation's start.
util::Result<UnitInputs> unit_inputs(const DepInfo& dep_info, const CacheKey& key, std::uint64_t start_ns);

}  // namespace artifact_cache
