#pragma once
// Cargo sessions: one Cargo invocation through the front end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace session {

// Prints the message as one FAIL status line and ends the process with status 2.
[[noreturn]] void fail_and_exit(std::string_view message);

// Runs a Cargo command through a recorded session; never returns.
[[noreturn]] void cargo_passthrough(const std::vector<std::string>& args, bool entry_zelko);

// Runs the toolchain's own Cargo unchanged; never returns.
[[noreturn]] void run_upstream_cargo(const std::vector<std::string>& args);

// True for the environment variables that affect a build (the names and
// prefixes the session's environment snapshot looks at); case-sensitive.
bool is_build_env_var(std::string_view name);

// True when a wrapper event says its unit was served from the artifact cache.
bool is_cache_hit_event(const boost::json::value& event);

// The wrapper events of a session's event directory: how many there are,
// how many were served from the artifact cache, and how many of those hold
// code a build script generated in another target directory.
struct EventCounts {
  std::uint64_t events = 0;
  std::uint64_t hits = 0;
  std::uint64_t foreign_out_dir = 0;
};
EventCounts count_event_files(const std::filesystem::path& event_dir);

}  // namespace session

namespace toolchain {
struct ChoiceSource;
}

namespace session {

// Where a toolchain choice came from, as messages show it.
std::string describe_toolchain_source(const toolchain::ChoiceSource& source);

}  // namespace session
