#pragma once
// The artifact cache: compiled units stored once and restored into any build
// directory that asks for the same unit again, every restored file checked
// against its recorded BLAKE3 digest.
//
// Layout under the artifacts directory: `m/<unit-key>.json` manifests,
// `e/<content-key>/` entries, `tmp/` staging and discards, `h/` the file-hash
// memo, `l/` link records. No lock is taken: an entry is published by one
// rename and discarded by one rename, records are written atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/fs.hpp"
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
// "off"). `args` are the compiler's arguments without the compiler's path.
tl::expected<CacheKey, std::string> cache_key(const std::optional<fs::path>& artifacts_dir,
                                              std::string_view compiler_identity,
                                              const std::optional<fs::path>& driver_exe,
                                              const std::vector<std::string>& args);

// Variables Cargo sets per unit that enter the key.
bool is_unit_env_var(std::string_view name);
// Whether an `--emit` value includes linking.
bool emit_includes_link(std::string_view emit);
// A digest of every file under a build script's output directory.
tl::expected<std::string, std::string> out_dir_digest(const fs::path& dir);

// --- Dependency identities ---

// "path:size:mtime_ns", one state of a file at one path.
std::string stamp_of(const fs::path& path, const platform::FileStat& stat);
fs::path file_hash_memo_path(const fs::path& artifacts_dir, const platform::FileStat& stat, const fs::path& path);
fs::path link_record_path(const fs::path& artifacts_dir, const platform::FileStat& stat, const fs::path& path);

// The file's BLAKE3 digest (64 hex digits), remembered under its stamp.
util::IoResult<std::string> remembered_file_hash(const fs::path& artifacts_dir, const fs::path& path);
util::IoResult<void> remember_file_hash(const fs::path& artifacts_dir, const fs::path& path, std::string_view hash);

// The crate hash of `.zelko-svh` beside an rlib or rmeta, when the metadata
// confirms it: 32 hex digits.
std::optional<std::string> dependency_interface_hash(const fs::path& path);

using IdentityMap = std::unordered_map<std::string, std::string>;
// What a dependency brings into a link: its content and, through its link
// record, that of everything it was compiled against.
std::optional<std::string> link_identity(const fs::path& artifacts_dir, const fs::path& path, IdentityMap& known);

// Records which dependencies the rlib the arguments produce was compiled
// against; the error text when that fails (nothing when no rlib is there).
std::optional<std::string> write_link_record(const fs::path& artifacts_dir, const std::vector<std::string>& args);

// --- Unit inputs ---

struct UnitInputs {
  std::vector<std::string> env_deps;
  std::vector<std::string> inputs;
};
// The rest of `path` after `dir` when `dir`'s components begin it ("/t/out/a"
// in "/t/out" gives "/a"; "/t/output" is not in it), both as text.
std::optional<std::string> rest_inside(std::string_view path, std::string_view dir);
// What the unit read, from the dep-info the compiler wrote beside its outputs.
tl::expected<UnitInputs, std::string> read_dep_info(const CacheKey& key, std::uint64_t start_ns);

// --- Entries ---

struct Hit {
  std::string stderr_bytes;
  std::string entry;
  std::optional<std::string> foreign_out_dir;
};

fs::path manifest_path(const CacheKey& key);
std::optional<std::string> content_key(const fs::path& artifacts_dir, std::string_view unit_key,
                                       const std::vector<std::string>& env_deps,
                                       const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& span_deps, const fs::path& cwd);
// Looks the unit up and, on a hit, has restored its outputs, each verified.
std::optional<Hit> lookup(const CacheKey& key);
// Stores a finished compilation's outputs; the reason when they were not stored.
tl::expected<void, std::string> store(const CacheKey& key, std::string_view stderr_bytes, std::uint64_t start_ns);

using DirPairs = std::vector<std::pair<std::string, std::string>>;  // (stored, current)
std::string rewrite_dirs(std::string_view bytes, const DirPairs& pairs);

// --- Discard ---

// Moves a directory out of sight by one rename into `tmp/`, then removes it.
util::IoResult<void> discard_entry(const fs::path& artifacts_dir, const fs::path& dir);
// Whether a link record is still the record of the library it names.
bool entry_rlib_is_under(const fs::path& artifacts_dir, const fs::path& record);

}  // namespace artifact_cache
