#pragma once
// The environment variables that affect a build: the names a session's
// environment snapshot and the whole-build replay key look at.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/env.hpp"

namespace session {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// True for the names and prefixes of the variables that affect a build;
// case-sensitive.
bool is_build_env_var(std::string_view name);

// The variables that affect builds, in the environment's order.
EnvPairs build_env_vars();
EnvPairs build_env_vars(const util::Environment& env);

// By name, then by value, byte by byte.
void sort_env_pairs(EnvPairs& pairs);

// "env=NAME=value" for each environment variable but `_` and OLDPWD, in the
// environment's order.
std::vector<std::string> replay_env_lines();
std::vector<std::string> replay_env_lines(const util::Environment& env);

}  // namespace session
