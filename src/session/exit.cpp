#include <cstdlib>

#include "proc.hpp"
#include "resolve.hpp"
#include "session.hpp"
#include "toolchain/engine.hpp"
#include "ui.hpp"
#include "util/paths.hpp"

namespace session {

void fail_and_exit(std::string_view message) {
  ui::print_status(StatusLevel::Fail, message);
  std::exit(2);
}

void cargo_passthrough(const std::vector<std::string>&, bool) {
  if (auto refusal = resolve::check_exec_guard()) fail_and_exit(*refusal);
  fail_and_exit("running Cargo commands through Zelkorin is not available yet");
}

void run_upstream_cargo(const std::vector<std::string>& args) {
  auto invocation = resolve::scan_cargo_args(args);
  if (auto refusal = resolve::check_exec_guard()) fail_and_exit(*refusal);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd.clear();
  auto engine = engine::engine_for_dir(invocation, cwd, config::builtin_defaults());
  if (!engine) fail_and_exit(engine.error().message);
  auto command = engine::upstream_cargo_command(*engine, args, invocation);
  resolve::guard_cargo_command(command, "upstream");
  auto error = proc::run_and_exit(command);
  fail_and_exit(fmt::format("could not execute Cargo {}: {}",
                            util::os_to_string_lossy(toolchain::tool_path(engine->toolchain.dir, "cargo")),
                            util::error_text(error)));
}

}  // namespace session
