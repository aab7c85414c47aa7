#pragma once
// The user's PATH: <home>/bin put first by marked lines in the start-up files
// of the user's shell, and those lines taken out again.

#include <filesystem>
#include <string>
#include <vector>

#include "setup/user_environment.hpp"
#include "util/error.hpp"

namespace setup {

namespace fs = std::filesystem;

struct PathEdits {
  std::vector<std::string> files;         // the start-up files this call changed
  std::vector<std::string> created_dirs;  // the directories made for them, deepest first
};
// Puts `bin` first on PATH for the shells the user starts (no file changes
// when every line was in place already).
util::Result<PathEdits> add_bin_to_user_path(const fs::path& bin, const UserEnvironment& user);

struct PathLinesRemoval {
  std::vector<std::string> removed;   // what was taken out, in order
  std::vector<std::string> warnings;  // files that could not be edited
};
// Takes the marked lines out of each file that holds them, restoring every
// other byte, and deletes a file they created once nothing else is in it.
PathLinesRemoval remove_user_path_lines(const std::vector<fs::path>& files);

// Deletes each of `dirs` (deepest first, as setup made them) that is an
// empty directory under `user_home`; gives those it deleted. A directory
// that holds anything, or is a link, stays.
std::vector<std::string> remove_created_dirs(const std::vector<std::string>& dirs, const fs::path& user_home);

}  // namespace setup
