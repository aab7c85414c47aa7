/*
 * Tells whether a path holds sources no workspace owns: by whole path components under the home,
 * or by a text match for a toolchain's library sources.
 */
#include "artifact_cache/input_origin.hpp"

#include <algorithm>

#include "util/paths.hpp"

namespace artifact_cache {

bool input_origin(const std::filesystem::path& home, const std::filesystem::path& path) {
  auto under = [&](const std::filesystem::path& base) {
    auto [base_end, path_it] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    // A path shorter than `base` ends the comparison early and leaves `base_end` short, so it does
    // not count as under `base`.
    return base_end == base.end();
  };
  if (under(home / "cargo/registry") || under(home / "cargo/git") || under(home / "toolchains")) return true;
  return util::os_to_string_lossy(path).find("/lib/rustlib/") != std::string::npos;
}

}  // namespace artifact_cache
