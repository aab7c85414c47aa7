#pragma once
// The sessions a benchmark or an experiment runs: recorded as the front
// end's own command, with Cargo's own output left on the terminal.

#include "bench/bench.hpp"
#include "session/frontend.hpp"

namespace session {

bench::SessionRunner benchmark_session_runner(const Frontend& frontend);

}  // namespace session
