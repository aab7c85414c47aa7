#pragma once
// Removing a cache directory so that no reader sees it half gone, and telling
// whether a link record still describes its library.

#include <filesystem>

#include "util/error.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

// Moves a directory out of sight by one rename into `tmp/`, then removes it.
util::IoResult<void> discard_entry(const fs::path& artifacts_dir, const fs::path& dir);
// Whether a link record is still the record of the library it names.
bool entry_rlib_is_under(const fs::path& artifacts_dir, const fs::path& record);

}  // namespace artifact_cache
