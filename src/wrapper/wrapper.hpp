#pragma once
// The compiler wrapper: one process per compiler run that Cargo starts
// through RUSTC_WRAPPER. It decides what the run may gain (an artifact-cache
// hit, the fast linker, front-end threads, the compiler driver), runs the
// compiler and leaves one event.

#include <optional>
#include <string>
#include <vector>

#include "artifact_cache/unit_env.hpp"
#include "util/layout.hpp"

namespace wrapper {

// How a wrapper process ends: an exit code, and for the early ends (2, 101)
// the FAIL line its main prints.
struct Exit {
  int code = 0;
  std::optional<std::string> failure;
};

// The whole life of one zelko-rustc-wrapper process but its end; `args` are
// the arguments after the program's own name, `env` the run's environment and
// `layout` where the home and the cache are, each read once by the main.
Exit run(const std::vector<std::string>& args, const artifact_cache::UnitEnv& env, const util::Layout& layout);

}  // namespace wrapper
