/*
 * Gathers the inputs of a session's whole-build key (Cargo's arguments, the session directory, the
 * toolchain's cargo, the engine's environment, the running program's path and the replay
 * environment lines) and hands them to prebuilt::record_key, whose optional key is returned as it
 * comes.
 */
#include "session/replay.hpp"

#include "engine/engine.hpp"
#include "prebuilt/prebuilt.hpp"
#include "session/build_env.hpp"
#include "toolchain/installed.hpp"

namespace session {

std::optional<std::string> prebuilt_key(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                        const engine::Engine& engine) {
  // Uses the front end's own process environment for the replay lines.
  return prebuilt_key(args, dir, engine, util::process_environment());
}

std::optional<std::string> prebuilt_key(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                        const engine::Engine& engine, const util::Environment& env) {
  prebuilt::KeyInputs inputs;
  inputs.cargo_args = args;
  inputs.session_dir = dir;
  inputs.cargo = toolchain::tool_path(engine.toolchain.dir, "cargo");
  inputs.cargo_env = engine.env;
  inputs.program = resolve::current_exe_path().path;
  inputs.env_lines = replay_env_lines(env);
  return prebuilt::record_key(inputs);
}

}  // namespace session
