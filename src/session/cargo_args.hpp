#pragma once
// Where a session's own arguments go in Cargo's command line, and the
// arguments of a first run that builds without running what it built.

#include <optional>
#include <string>
#include <vector>

#include "resolve/resolve.hpp"
#include "util/env.hpp"
#include "util/layout.hpp"

namespace engine {
struct Engine;
}

namespace session {

// What the session adds to the user's arguments.
struct AddedCargoArgs {
  // Cargo's own options (`--config` values): after the subcommand when one of
  // the user's `--config` values follows it (so that the user's value wins),
  // else first (after a `+toolchain`).
  std::vector<std::string> global;
  // The subcommand's options (`--message-format`, `--no-run`, `--quiet`):
  // after the user's own, before the first "--".
  std::vector<std::string> subcommand;
};

// The one way arguments are added to Cargo's command line.
std::vector<std::string> insert_cargo_args(const std::vector<std::string>& argv,
                                           const resolve::CargoInvocation& invocation, const AddedCargoArgs& added);

// Every argument before the first "--", then the extra arguments.
std::vector<std::string> args_before_separator(const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra);

// Cargo's message format for a rendered build: with the compiler's colours
// when the environment allows colour.
std::string message_format_arg(const util::Environment& env);

// The compiler the session's Cargo runs, as RUSTC names it to Cargo: the
// engine's value, else the inherited one when it is valid UTF-8.
std::optional<std::string> session_compiler(const engine::Engine& engine, const util::Environment& env);

// The host of the compiler the session's Cargo runs, from `rustc -vV`.
// Nothing while the cache, which holds the memo of that output, is off.
std::optional<std::string> host_triple(const util::Layout& layout, const engine::Engine& engine,
                                       const util::Environment& env);

// "--no-run" for tests and benchmarks; for `cargo run` a target runner that
// is this program doing nothing. Nothing when no runner can be written.
std::optional<resolve::NoopRunner> noop_runner_config(resolve::OutputMode mode,
                                                      const std::vector<std::string>& runner_triples,
                                                      const std::string& host);

// True when an argument is not valid UTF-8.
bool argv_lossy_note(const std::vector<std::string>& argv);

}  // namespace session
