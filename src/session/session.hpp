#pragma once
// Cargo sessions: one Cargo invocation through the front end.

#include <string>
#include <string_view>
#include <vector>

#include "session/frontend.hpp"

namespace session {

// Prints the message as one FAIL status line and ends the process with status 2.
[[noreturn]] void fail_and_exit(std::string_view message);

// Runs a Cargo command through a recorded session; never returns.
[[noreturn]] void cargo_passthrough(const Frontend& frontend, const std::vector<std::string>& args, bool entry_zelko);

// Runs the toolchain's own Cargo unchanged; never returns.
[[noreturn]] void run_upstream_cargo(const Frontend& frontend, const std::vector<std::string>& args);

}  // namespace session

namespace toolchain {
struct ChoiceSource;
}

namespace session {

// Where a toolchain choice came from, as messages show it.
std::string describe_toolchain_source(const toolchain::ChoiceSource& source);

}  // namespace session
