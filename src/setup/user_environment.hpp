#pragma once
// What setup and `self uninstall` need of the user's own environment, read
// once by the command handler and passed down.

#include <filesystem>
#include <optional>
#include <string>

#include "util/env.hpp"

namespace setup {

struct UserEnvironment {
  std::optional<std::filesystem::path> home;        // HOME, else USERPROFILE; nothing when empty
  std::optional<std::string> shell;                 // SHELL
  std::optional<std::filesystem::path> cargo_home;  // CARGO_HOME, when set and not empty
};

// What `env` (the process's, read once by the main) says.
UserEnvironment read_user_environment(const util::Environment& env);

}  // namespace setup
