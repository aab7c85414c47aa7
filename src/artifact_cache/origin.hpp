#pragma once
// Where a path comes from, and the paths of a dep-info rule.

#include <string>
#include <string_view>
#include <vector>

namespace artifact_cache {

// True for a path outside the workspace: Cargo's unpacked registry and git
// sources under the program home, its toolchains, a toolchain's library.
bool input_origin(std::string_view path);

// The paths of a dep-info rule's prerequisite text ("\ " is a blank inside one).
std::vector<std::string> split_dep_info_paths(std::string_view text);

}  // namespace artifact_cache
