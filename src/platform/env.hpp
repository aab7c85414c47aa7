#pragma once
// Listing the process's environment.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Names of the environment variables that begin with `prefix` (compared byte
// for byte, so letter case counts), in the order the system lists them.
std::vector<std::string> env_names_with_prefix(std::string_view prefix);

// Every environment variable as (name, value) bytes, in the order the system
// lists them.
std::vector<std::pair<std::string, std::string>> env_entries();

}  // namespace platform
