/*
 * Adapts run_cargo_session to the bench::SessionRunner callback. Each call combines the front
 * end's environment and working directory with the call's arguments, extra environment, artifacts
 * directory and scenario. The session's id, exit status, report and cancellation come back to the
 * benchmark.
 */
#include "session/bench_runner.hpp"

#include "session/runner.hpp"

namespace session {

bench::SessionRunner benchmark_session_runner(const Frontend& frontend) {
  // `frontend` is captured by value, so the runner keeps its own copy.
  return [frontend](const bench::SessionCall& call) -> util::Result<bench::SessionResult> {
    SessionRequest request;
    request.argv = call.args;
    request.env = frontend.env;
    request.cwd = frontend.cwd;
    request.extra_env = call.env;
    request.artifacts_dir = call.artifacts_dir;
    request.scenario = call.scenario;
    request.entry_command = true;
    request.analyze_now = call.analyze_now;
    request.own_stdout = true;
    auto outcome = run_cargo_session(frontend.layout, std::move(request));
    if (!outcome) return tl::unexpected(outcome.error());
    bench::SessionResult result;
    result.session_id = outcome->session_id;
    // A session ended by a signal reports only the signal and leaves exit_code unset; otherwise
    // only the exit code is reported.
    if (outcome->exit_status.signal)
      result.signal = outcome->exit_status.signal;
    else
      result.exit_code = outcome->exit_status.code;
    result.report = std::move(outcome->report);
    result.cancelled_by = outcome->cancelled_by;
    return result;
  };
}

}  // namespace session
