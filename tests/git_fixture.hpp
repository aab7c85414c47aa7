#pragma once
// Real git repositories made by the tests: git with a fixed identity and
// none of the machine's own configuration.

#include <string>
#include <vector>

#include "support.hpp"

namespace testing_support {

// Runs `git -C dir args...`; its output without the final line break.
inline std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full = {
      "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  full.insert(full.end(), args.begin(), args.end());
  platform::Command command("git", full);
  command.set_env("GIT_CONFIG_NOSYSTEM", "1");
  command.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  auto result = run(command);
  EXPECT_EQ(result.code, 0) << "git " << args.front() << ": " << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A repository of everything under `dir`, committed once on main; its revision.
inline std::string commit_all(const fs::path& dir) {
  git(dir, {"init", "-q"});
  git(dir, {"add", "."});
  git(dir, {"commit", "-qm", "first"});
  return git(dir, {"rev-parse", "HEAD"});
}

}  // namespace testing_support
