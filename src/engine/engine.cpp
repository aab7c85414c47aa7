#include "engine/engine.hpp"

#include <fmt/format.h>

#include "engine/environment.hpp"
#include "engine/shims.hpp"
#include "space/cargo_runs.hpp"
#include "toolchain/link.hpp"
#include "toolchain/state.hpp"
#include "toolchain/upkeep.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace engine {

namespace {

platform::Command with_env(platform::Command command, const Engine& engine, bool keep_cargo) {
  for (const auto& [name, value] : engine.env)
    if (keep_cargo || name != "CARGO") command.set_env(name, value);
  return command;
}

std::vector<std::string> cargo_args(const std::vector<std::string>& args, const resolve::CargoInvocation& invocation) {
  if (invocation.toolchain_override && !args.empty()) return {args.begin() + 1, args.end()};
  return args;
}

// A repository's toolchain file that names a directory runs programs from
// wherever it says; say so once per file, so that whoever cloned it knows.
// The marker that it was said, when it is still to be said.
std::optional<fs::path> path_toolchain_marker(const util::Layout& layout, const toolchain::ToolchainChoice& choice) {
  const auto* path = std::get_if<toolchain::PathSpec>(&choice.spec);
  if (!path || choice.source.kind != toolchain::ChoiceSource::Kind::File) return std::nullopt;
  fs::path marker =
      layout.notices() / ("path-toolchain-" + util::short_digest({util::os_to_string_lossy(choice.source.file)}));
  std::error_code ec;
  if (fs::exists(marker, ec)) return std::nullopt;
  return marker;
}

std::optional<std::string> path_toolchain_note(const util::Layout& layout, const toolchain::ToolchainChoice& choice) {
  auto marker = path_toolchain_marker(layout, choice);
  if (!marker) return std::nullopt;
  (void)util::write_bytes(*marker, "");
  return fmt::format("{} runs the toolchain's programs from {}", util::os_to_string_lossy(choice.source.file),
                     util::os_to_string_lossy(std::get<toolchain::PathSpec>(choice.spec).dir));
}

// The engine of a toolchain ready to run, with the entries its children get.
Engine ready_engine(const util::Layout& layout, const util::Environment& env, toolchain::ResolvedToolchain toolchain,
                    fs::path program, const toolchain::ToolchainChoice& choice) {
  Engine engine;
  engine.toolchain = std::move(toolchain);
  engine.engine_program = std::move(program);
  InheritedEnv inherited{env.var("PATH"), env.var("RUSTC"), env.var("RUSTDOC"), env.var("ZELKO_ENGINE")};
  engine.env = environment_entries(layout.home, engine.toolchain, engine.engine_program, inherited);
  engine.channel_key = toolchain::channel_key(choice.spec);
  engine.source = choice.source;
  return engine;
}

std::string dist_server(const config::EffectiveSettings& settings) {
  return config::get_text(settings, config::Key::ToolchainDistServer);
}

}  // namespace

util::Result<Engine> toolchain_environment(const util::Layout& layout, const util::Environment& env,
                                           const fs::path& dir, std::optional<std::string_view> override_name,
                                           const toolchain::ToolchainRequest& request,
                                           const config::EffectiveSettings& settings, Report& report) {
  // One read of the channel state serves the choice and the installation;
  // when it cannot be read, each reads it where it needs it and says why.
  auto state = toolchain::load_channel_state(toolchain::toolchains_dir(layout.home));
  auto choice = state ? toolchain::choose_toolchain(*state, dir, override_name, env)
                      : toolchain::choose_toolchain(layout.home, dir, override_name, env);
  if (!choice) return util::fail(choice.error());
  std::string display = toolchain::format_toolchain_spec(choice->spec);
  auto& progress = report.install_started(display);
  repair_shims(layout.home);
  std::string server = dist_server(settings);

  auto ensure = [&]() -> util::Result<toolchain::EnsuredToolchain> {
    if (!layout.cache()) return util::fail(layout.cache().error());
    toolchain::InstallPaths paths{layout.home, *layout.cache()};
    return state ? toolchain::ensure_installed(paths, *choice, request, server, progress, env, *state)
                 : toolchain::ensure_installed(paths, *choice, request, server, progress, env);
  };
  util::Result<toolchain::EnsuredToolchain> installed = ensure();
  if (!installed) {
    report.install_failed(installed.error().message);
    return util::fail(fmt::format("toolchain {} (from {}): {}", display,
                                  toolchain::format_choice_source(choice->source), installed.error().message));
  }
  const toolchain::ResolvedToolchain& ready = installed->toolchain;
  report.install_done(ready.name, toolchain::version_text(ready));
  toolchain::mark_used(ready);
  if (auto note = path_toolchain_note(layout, *choice)) report.note(*note);

  auto program = toolchain::link_engine(ready);
  if (!program) return util::fail(fmt::format("toolchain {}: {}", ready.name, program.error().message));

  return ready_engine(layout, env, std::move(installed->toolchain), std::move(*program), *choice);
}

std::optional<Engine> ready_toolchain_environment(const util::Layout& layout, const util::Environment& env,
                                                  const fs::path& dir, std::optional<std::string_view> override_name,
                                                  const toolchain::ToolchainRequest& request) {
  // One read of the channel state serves the choice and finding the toolchain.
  auto state = toolchain::load_channel_state(toolchain::toolchains_dir(layout.home));
  if (!state) return std::nullopt;
  auto choice = toolchain::choose_toolchain(*state, dir, override_name, env);
  if (!choice) return std::nullopt;
  auto ready = toolchain::installed_as_requested(layout.home, *choice, request, *state);
  if (!ready) return std::nullopt;
  // Anything still to be made or said is toolchain_environment's work.
  if (shims_need_repair(layout.home) || path_toolchain_marker(layout, *choice)) return std::nullopt;
  auto program = toolchain::linked_engine(*ready);
  if (!program) return std::nullopt;
  toolchain::mark_used(*ready);
  return ready_engine(layout, env, std::move(*ready), std::move(*program), *choice);
}

util::Result<Engine> engine_for_dir(const util::Layout& layout, const util::Environment& env,
                                    const resolve::CargoInvocation& invocation, const fs::path& cwd,
                                    const config::EffectiveSettings& settings, Report& report) {
  // Before any Cargo can run, so that a collection of Cargo's downloads
  // leaves alone what this command's Cargo uses.
  auto registered = space::register_cargo_run(layout.home, [&](std::string_view note) { report.note(note); });
  if (!registered) return util::fail(registered.error());
  fs::path dir = invocation.directory ? cwd / *invocation.directory : cwd;
  auto cargo_config = resolve::effective_cargo_config(dir, invocation.configs, layout.cargo_home(), env);
  std::vector<std::string> targets;
  for (const auto& target : resolve::build_targets(invocation, cargo_config))
    if (toolchain::is_target_triple(target)) targets.emplace_back(toolchain::strip_glibc_suffix(target));

  std::optional<std::string_view> override_name;
  if (invocation.toolchain_override) override_name = *invocation.toolchain_override;
  auto engine = toolchain_environment(layout, env, dir, override_name,
                                      toolchain::ToolchainRequest{{}, targets, std::nullopt}, settings, report);
  if (!engine) return engine;

  fs::path start = builddir::locate_start_dir(invocation, cwd);
  builddir::CargoRunner runner{
      [&](const std::vector<std::string>& args) { return cargo_command(*engine, args, resolve::CargoInvocation{}); },
      engine->engine_program};
  auto root = builddir::locate_workspace_root(layout, runner, start);
  if (!root) return util::fail(root.error());
  auto variant = builddir::build_variant(settings);
  if (!variant) return util::fail(variant.error());
  auto choice = builddir::user_target_dir(layout, invocation, cwd, *root, *variant, env);
  if (!choice) return util::fail(choice.error());
  if (*choice)
    for (auto& entry : builddir::managed_dir_env(**choice)) engine->env.push_back(std::move(entry));

  engine->cargo_config = std::move(cargo_config);
  engine->build_targets = std::move(targets);
  engine->workspace_root = std::move(*root);
  engine->target_dir = std::move(*choice);
  return engine;
}

platform::Command cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                const resolve::CargoInvocation& invocation) {
  return with_env(platform::Command(engine.engine_program.string(), cargo_args(args, invocation)), engine, true);
}

platform::Command upstream_cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                         const resolve::CargoInvocation& invocation) {
  return with_env(
      platform::Command(toolchain::tool_path(engine.toolchain.dir, "cargo").string(), cargo_args(args, invocation)),
      engine, false);
}

platform::Command tool_command(const Engine& engine, std::string_view name) {
  bool keep_cargo = name.size() > 5 && name.starts_with("cargo-");
  return with_env(platform::Command(toolchain::tool_path(engine.toolchain.dir, name).string()), engine, keep_cargo);
}

}  // namespace engine
