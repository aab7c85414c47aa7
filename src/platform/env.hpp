#pragma once
// Listing the process's environment.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Names of the environment variables that begin with `prefix` (compared byte
// for byte, so letter case counts), in the order the system lists them.
std::vector<std::string> env_names_with_prefix(std::string_view prefix);

}  // namespace platform
