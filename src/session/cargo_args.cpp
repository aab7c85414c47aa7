/*
 * Builds the command lines the session hands to Cargo, and works out the facts they depend on.
 * insert_cargo_args places the session's global and subcommand arguments into the user's argv, at
 * positions read from the parsed invocation. session_compiler and host_triple find the rustc that
 * Cargo will run and read its host triple from a memoised `rustc -vV`. noop_runner_config uses
 * that triple to check whether the user already configured a runner for it. The remaining helpers
 * are small checks on the environment and the arguments.
 */
#include "session/cargo_args.hpp"

#include <algorithm>

#include "engine/engine.hpp"
#include "resolve/resolve.hpp"
#include "rustc_probe.hpp"
#include "ui/ui.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace session {
namespace {

// Scans only from the token after the subcommand up to the first "--". Both "--config X" and
// "--config=X" count. Example: ["build","--config","a=b"] with subcommand 0 gives true;
// ["test","--","--config"] gives false.
bool config_after_subcommand(const std::vector<std::string>& argv, std::size_t subcommand) {
  for (std::size_t i = subcommand + 1; i < argv.size(); ++i) {
    if (argv[i] == "--") return false;
    if (argv[i] == "--config" || argv[i].starts_with("--config=")) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> insert_cargo_args(const std::vector<std::string>& argv,
                                           const resolve::CargoInvocation& invocation, const AddedCargoArgs& added) {
  // The default position is index 0, or index 1 so that a leading +toolchain argument stays first.
  std::size_t at = invocation.toolchain_override ? 1 : 0;
  if (invocation.subcommand_index && config_after_subcommand(argv, *invocation.subcommand_index))
    at = *invocation.subcommand_index + 1;
  // The clamp keeps the insertion iterator inside argv even when an index points past its end.
  at = std::min(at, argv.size());
  const auto global_at = argv.begin() + static_cast<std::ptrdiff_t>(at);
  // When argv has no "--", separator is end(), so the subcommand arguments go last.
  const auto separator = std::find(global_at, argv.end(), "--");
  // Trace for ["+nightly","test","--","x"] with an override and no later --config: at=1. The
  // result is "+nightly", the global arguments, "test", the subcommand arguments, "--", "x".
  std::vector<std::string> out(argv.begin(), global_at);
  out.insert(out.end(), added.global.begin(), added.global.end());
  out.insert(out.end(), global_at, separator);
  out.insert(out.end(), added.subcommand.begin(), added.subcommand.end());
  out.insert(out.end(), separator, argv.end());
  return out;
}

std::vector<std::string> args_before_separator(const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra) {
  // With no "--" in args, every argument is kept before the extra ones.
  std::vector<std::string> out(args.begin(), std::find(args.begin(), args.end(), "--"));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string message_format_arg(const util::Environment& env) {
  return ui::colour_env_override(env) ? "--message-format=json-diagnostic-rendered-ansi" : "--message-format=json";
}

std::optional<std::string> session_compiler(const engine::Engine& engine, const util::Environment& env) {
  // The engine's own environment wins over the inherited one. An empty engine value is skipped, so
  // the lookup falls through to the inherited RUSTC.
  for (const auto& [name, value] : engine.env)
    if (name == "RUSTC" && !value.empty()) return value;
  // An inherited value that is not valid UTF-8 is rejected, since it has to be returned as text.
  if (auto rustc = env.var("RUSTC"); rustc && !rustc->empty() && util::to_valid_utf8(*rustc) == *rustc) return rustc;
  return std::nullopt;
}

std::optional<std::string> host_triple(const util::Layout& layout, const engine::Engine& engine,
                                       const util::Environment& env) {
  // Falls back to the toolchain's rustc path, converted lossily to text.
  std::string compiler = session_compiler(engine, env)
                             .value_or(util::os_to_string_lossy(toolchain::tool_path(engine.toolchain.dir, "rustc")));
  // Without a cache nothing is probed, even when the compiler is known.
  if (!layout.cache()) return std::nullopt;
  auto text = rustc_probe::version_verbose(util::memo_path(*layout.cache(), "rustc"), compiler, env);
  if (!text) return std::nullopt;
  // Picks the "host" field out of the verbose version text; a missing field gives nothing.
  auto host = rustc_probe::version_field(*text, "host");
  if (!host) return std::nullopt;
  return std::string(*host);
}

std::optional<resolve::NoopRunner> noop_runner_config(resolve::OutputMode mode,
                                                      const std::vector<std::string>& runner_triples,
                                                      const std::string& host) {
  // The runner counts as the user's own when the host triple is one of the triples that have a
  // configured runner.
  bool user_runner = std::ranges::find(runner_triples, host) != runner_triples.end();
  return resolve::noop_runner_args(mode == resolve::OutputMode::RenderThenRun, resolve::current_exe_path().path, host,
                                   user_runner);
}

bool argv_lossy_note(const std::vector<std::string>& argv) {
  // True when any argument changes under conversion; an empty argv gives false.
  return std::ranges::any_of(argv, [](const std::string& arg) { return util::to_valid_utf8(arg) != arg; });
}

}  // namespace session
