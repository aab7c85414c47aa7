#pragma once
// Where a session's own arguments go in Cargo's command line, and the
// arguments of a first run that builds without running what it built.

#include <optional>
#include <string>
#include <vector>

#include "resolve.hpp"

namespace engine {
struct Engine;
}

namespace session {

// The added arguments go after the subcommand when one of the user's
// `--config` values follows it (so that the user's value wins), else first
// (after a `+toolchain`).
std::vector<std::string> insert_cargo_args(const std::vector<std::string>& argv,
                                           const resolve::CargoInvocation& invocation,
                                           const std::vector<std::string>& added);

// The host of the compiler the session's Cargo runs, from `rustc -vV`.
std::optional<std::string> host_triple(const engine::Engine& engine);

// "--no-run" for tests and benchmarks; for `cargo run` a target runner that
// is this program doing nothing. Nothing when no runner can be written.
std::optional<resolve::NoopRunner> noop_runner_config(resolve::OutputMode mode,
                                                      const std::vector<std::string>& runner_triples,
                                                      const std::string& host);

// True when an argument is not valid UTF-8.
bool argv_lossy_note(const std::vector<std::string>& argv);

}  // namespace session
