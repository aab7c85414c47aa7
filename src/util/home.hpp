#pragma once
// The program's home and the user's home.

#include <filesystem>
#include <optional>
#include <string>

#include "util/env.hpp"

namespace util {

// The program's home: ZELKO_HOME, else the user's home plus ".zelko", else the
// temporary directory plus "zelko". Recomputed on every call.
std::filesystem::path home_dir();
// The same as `env` gives it.
std::filesystem::path home_dir(const Environment& env);

// HOME, or USERPROFILE when HOME is unset; nothing when the chosen one is empty.
std::optional<std::filesystem::path> user_home_dir();
std::optional<std::filesystem::path> user_home_dir(const Environment& env);

// "~/rest" for a path under the user's home, else the path itself.
std::string display_home_relative(const std::filesystem::path& path);
// The same with the user's home `env` names.
std::string display_home_relative(const std::filesystem::path& path, const Environment& env);

}  // namespace util
