#pragma once
// Where a unit's sources come from: the program's Cargo registry, git
// checkouts and toolchains hold code no workspace owns.

#include <filesystem>

namespace artifact_cache {

// True for a path under `<home>/cargo/registry`, `<home>/cargo/git` or
// `<home>/toolchains` (by path components), or in a toolchain's library
// sources ("/lib/rustlib/" anywhere in it); `home` is the program's home.
bool input_origin(const std::filesystem::path& home, const std::filesystem::path& path);

}  // namespace artifact_cache
