#pragma once
// Small routines the session runner and the whole-build replay key use while
// they prepare a Cargo run and its records.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace session {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Every argument before the first "--", then the extra arguments.
std::vector<std::string> args_before_separator(const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra);

// "env=NAME=value" for each environment variable but `_` and OLDPWD, in the
// environment's order.
std::vector<std::string> replay_env_lines();

// The variables that affect builds, in the environment's order.
EnvPairs build_env_vars();

// By name, then by value, byte by byte.
void sort_env_pairs(EnvPairs& pairs);

// The JSON files of a directory (by the extension `json`), each parsed;
// files that cannot be read or parsed are skipped.
std::vector<boost::json::value> read_json_entries(const std::filesystem::path& dir);

// The wrapper's events in the directory that say their unit was a cache hit.
std::vector<boost::json::value> cache_hit_events(const std::filesystem::path& event_dir);

// `measurement.report` with every "{session}" replaced by the session id.
std::string expand_session_placeholder(std::string_view report, std::string_view session_id);

}  // namespace session
