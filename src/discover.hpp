#pragma once
// What a workspace's version control says about it, read from the files
// without starting git.

#include <filesystem>
#include <optional>
#include <string>

namespace discover {

// The commit HEAD names in the repository at `dir` (a `.git` directory, or a
// `.git` file pointing at one): a detached HEAD's id, or the id of the branch
// it names, from the loose ref or `packed-refs`. Nothing without a repository
// or when the branch has no commit yet.
std::optional<std::string> read_git_head(const std::filesystem::path& dir);

}  // namespace discover
