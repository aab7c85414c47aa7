#pragma once
// Dependency identities: content hashes through the file-hash memo, interface
// hashes confirmed by the metadata header, and link identities through link
// records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "artifact_cache/unit_env.hpp"
#include "platform/fs.hpp"
#include "util/error.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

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
// against (nothing to do when no rlib is there); relative paths are the
// run's, in `env.cwd`.
util::Result<void> write_link_record(const fs::path& artifacts_dir, const std::vector<std::string>& args,
                                     const UnitEnv& env);

}  // namespace artifact_cache
