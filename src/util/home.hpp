#pragma once
// The program's home and the user's home.

#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The program's home: ZELKO_HOME, else the user's home plus ".zelko", else the
// temporary directory plus "zelko". Recomputed on every call.
std::filesystem::path home_dir();

// HOME, or USERPROFILE when HOME is unset; nothing when the chosen one is empty.
std::optional<std::filesystem::path> user_home_dir();

// "~/rest" for a path under the user's home, else the path itself.
std::string display_home_relative(const std::filesystem::path& path);

}  // namespace util
