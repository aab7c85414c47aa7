#pragma once
// Reading the process's environment and its current directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// Names of the environment variables that begin with `prefix` (compared byte
// for byte, so letter case counts), in the order the system lists them.
std::vector<std::string> env_names_with_prefix(std::string_view prefix);

// Every environment variable as (name, value) bytes, in the order the system
// lists them.
std::vector<std::pair<std::string, std::string>> env_entries();

// The value of one variable when it is set (possibly empty).
std::optional<std::string> env_value(const char* name);

// The process's current directory, or why it cannot be read.
std::filesystem::path current_dir(std::error_code& ec);

}  // namespace platform
