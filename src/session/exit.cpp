/*
 * Ends the zelko process after a Cargo command in one of two ways: through a measured session
 * whose outcome chooses the exit status, or by handing the process to the upstream Cargo that the
 * toolchain engine resolves. On both paths, a setup failure prints a Fail status and exits with
 * code 2.
 */
#include <cstdlib>

#include "engine/engine.hpp"
#include "proc.hpp"
#include "relocate/location.hpp"
#include "resolve/resolve.hpp"
#include "session/runner.hpp"
#include "session/session.hpp"
#include "ui/engine_report.hpp"
#include "ui/renderer.hpp"
#include "ui/ui.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"

namespace session {

void fail_and_exit(std::string_view message) {
  ui::print_status(StatusLevel::Fail, message);
  // Exits without returning; the session and upstream paths both end here on a setup error.
  std::exit(2);
}

void cargo_passthrough(const Frontend& frontend, const std::vector<std::string>& args, bool entry_zelko) {
  SessionRequest request;
  request.argv = args;
  request.env = frontend.env;
  request.cwd = frontend.cwd;
  request.entry_command = entry_zelko;
  auto outcome = run_cargo_session(frontend.layout, std::move(request));
  // A session that could not run at all ends with code 2 before any budget line is printed.
  if (!outcome) fail_and_exit(outcome.error().message);
  if (outcome->renderer_failed) ui::print_status(StatusLevel::Fail, ui::kRendererFailed);
  if (const auto& line = outcome->budget_line) {
    if (line->fail)
      ui::print_status(StatusLevel::Fail, line->text);
    else
      ui::print_status(StatusLevel::Warn, line->text);
  }
  // Stopped by a signal: ends as a shell reports a process that signal ended.
  if (outcome->cancelled_by) proc::exit_with_status(128 + *outcome->cancelled_by);
  const auto& status = outcome->exit_status;
  std::optional<int> code;
  // When Cargo was ended by a signal, no code is passed on.
  if (!status.signal) code = status.code;
  // The override only replaces success. For example, code 0 with override 2 exits 2, while a
  // failed build's code 101 is kept.
  if (code == 0 && outcome->exit_override) code = outcome->exit_override;
  proc::exit_with_status(code);
}

void run_upstream_cargo(const Frontend& frontend, const std::vector<std::string>& args) {
  auto invocation = resolve::scan_cargo_args(args);
  // The guard is checked before any toolchain resolution, so a refusal ends the process first.
  if (auto refusal = resolve::check_exec_guard(frontend.env)) fail_and_exit(*refusal);
  // An unreadable current directory becomes an empty path here.
  const std::filesystem::path cwd = frontend.cwd.value_or(std::filesystem::path());
  ui::EngineReport report;
  auto engine =
      engine::engine_for_dir(frontend.layout, frontend.env, invocation, cwd, config::builtin_defaults(), report);
  if (!engine) fail_and_exit(engine.error().message);
  auto command = engine::upstream_cargo_command(*engine, args, invocation);
  resolve::guard_cargo_command(command, "upstream");
  // No thread is midway through changing the process's cache hold, which
  // stays in place while Cargo runs.
  relocate::sync_cache_lock_slot();
  // Control comes back only when Cargo could not be started; the message then names that cargo's
  // path inside the toolchain directory.
  auto error = proc::run_and_exit(command);
  fail_and_exit(fmt::format("could not execute Cargo {}: {}",
                            util::os_to_string_lossy(toolchain::tool_path(engine->toolchain.dir, "cargo")),
                            util::error_text(error)));
}

}  // namespace session
