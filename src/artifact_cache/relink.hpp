#pragma once
// Relinking: a linked workspace unit whose own compilation would read the
// same as last time (its object-stage content key) is linked again from the
// object files the compiler driver kept, instead of compiled. The record
// `<stem>.zelko-relink` beside the unit's outputs names that key and stamps
// the kept files; the quick-unit markers (`q/`) switch relinking off for
// units that compile faster than a restore would pay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "artifact_cache/dep_info.hpp"
#include "artifact_cache/key.hpp"
#include "artifact_cache/unit_env.hpp"
#include "util/error.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

fs::path rlink_path(const CacheKey& key);          // <out_dir>/<stem>.rlink
fs::path kept_objects_dir(const CacheKey& key);    // <out_dir>/<stem>.zelko-objects
fs::path relink_record_path(const CacheKey& key);  // <out_dir>/<stem>.zelko-relink

// "path:size:mtime_ns" of the file, links followed.
util::Result<std::string> file_stamp(const fs::path& path);

// The `.rlink` path once the kept objects are back in the output directory
// and a link-only run may go ahead; nothing when the record does not fit.
std::optional<fs::path> prepare_relink(const CacheKey& key, const UnitEnv& env);
// Before a compilation that keeps objects anew: no record may describe the
// objects of an earlier one.
void clear_relink_files(const CacheKey& key);
// After a full compilation that kept its objects: the record a later relink
// checks. The reason when none was written.
std::optional<std::string> capture_relink(const CacheKey& key, const DepInfo& dep_info, std::uint64_t start_ns,
                                          const UnitEnv& env);

fs::path quick_marker_path(const CacheKey& key);
bool has_quick_marker(const CacheKey& key);
util::IoResult<void> write_quick_marker(const CacheKey& key);
void remove_quick_marker(const CacheKey& key);

}  // namespace artifact_cache
