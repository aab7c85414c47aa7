// The session runner's preparation: settings, the engine, the parent
// session, the build-directory hold, aliases and the bypass of commands that
// are not recorded, the store, the wrapper chain and fast mode.

#include "session/runner.hpp"

#include <fmt/format.h>

#include "builddir/builddir.hpp"
#include "fast.hpp"
#include "install/install.hpp"
#include "proc.hpp"
#include "session/cargo_child.hpp"
#include "session/session.hpp"
#include "space/schedule.hpp"
#include "ui/engine_report.hpp"
#include "ui/renderer.hpp"
#include "ui/ui.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/size.hpp"
#include "util/unicode.hpp"

namespace session {
namespace {

bool reads_cargo_config(resolve::CommandFamily family) {
  return resolve::is_build_family(family) || family == resolve::CommandFamily::External;
}

std::optional<std::string> parent_session(const util::Environment& env) {
  auto id = env.var("ZELKO_SESSION_ID");
  if (!id || id->empty() || util::to_valid_utf8(*id) != *id) return std::nullopt;
  return id;
}

// Runs the toolchain's Cargo as it is, with nothing recorded.
util::Result<SessionOutcome> bypass(const engine::Engine& engine, const SessionRequest& request,
                                    const resolve::CargoInvocation& invocation, const fs::path& cwd) {
  platform::Command command = engine::cargo_command(engine, request.argv, invocation);
  command.cwd = cwd;
  resolve::guard_cargo_command(command, "bypass");
  auto status = proc::spawn_and_wait(command);
  if (!status) return util::fail(cannot_execute_cargo(engine.engine_program, status.error()));
  SessionOutcome outcome;
  outcome.exit_status = *status;
  return outcome;
}

// `install` and `uninstall` are the program's own: each package builds in a
// recorded session of its own, which the install command asks this runner for.
util::Result<SessionOutcome> hand_to_install(const SessionContext& context) {
  const util::Layout& layout = context.layout;
  const SessionRequest& user = context.request;
  install::BuildRunner build = [&layout,
                                &user](const install::BuildRequest& build) -> util::Result<install::BuildResult> {
    SessionRequest request;
    request.argv = build.argv;
    request.env = user.env;
    request.cwd = build.cwd;
    auto outcome = run_cargo_session(layout, std::move(request));
    if (!outcome) return util::fail(outcome.error());
    if (outcome->renderer_failed) ui::print_status(StatusLevel::Warn, ui::kRendererFailed);
    return install::BuildResult{outcome->exit_status, outcome->cancelled_by};
  };
  install::Context install_context{layout,      user.env,         context.settings, context.invocation,
                                   context.cwd, std::move(build), std::nullopt};
  auto code = install::run_install_command(install_context, user.argv);
  if (!code) return util::fail(code.error());
  SessionOutcome outcome;
  outcome.exit_status.code = *code;
  return outcome;
}

// A nearly full disk is given room before Cargo starts; whatever comes of it,
// the command goes on, with one line saying what happened.
void collect_if_disk_nearly_full(const util::Layout& layout, const config::EffectiveSettings& settings,
                                 const util::Environment& env) {
  const auto& cache = layout.cache();
  if (!cache) return;
  auto outcome = space::collect_if_disk_nearly_full(settings, *cache, env);
  if (!outcome) return;
  if (!*outcome) {
    ui::print_status(StatusLevel::Warn,
                     fmt::format("Zelkorin could not free space in its cache, though the disk is nearly full: {}",
                                 outcome->error().message));
    return;
  }
  const auto& collected = **outcome;
  std::uint64_t freed = 0;
  for (const auto& removed : collected.removed) freed += removed.bytes;
  std::string text =
      collected.removed.empty()
          ? std::string(
                "the disk is nearly full, and nothing in Zelkorin's cache could go; `zelko gc --dry-run` "
                "says why")
          : fmt::format("Zelkorin freed {} of its cache, as the disk is nearly full ({} removed)",
                        util::format_size(freed), collected.removed.size());
  if (collected.failed) text += fmt::format("; {}", *collected.failed);
  const bool trouble = collected.failed || collected.removed.empty();
  ui::print_status(trouble ? StatusLevel::Warn : StatusLevel::Note, text);
}

void plan_fast_mode(SessionContext& context) {
  std::vector<fast::ProfileEntry> entries = context.cargo_config.profile_keys;
  if (context.engine.workspace_root)
    for (auto& entry : resolve::manifest_profile_keys(*context.engine.workspace_root))
      entries.push_back(std::move(entry));
  for (auto& entry : resolve::env_profile_keys(context.request.env)) entries.push_back(std::move(entry));
  std::string mode = config::get_text(context.settings, config::Key::Mode);
  auto plan = fast::plan_overrides(context.invocation, mode, entries);
  context.fast_args = std::move(plan.args);
  auto& policy = context.wrapper.policy;
  policy["fast"] = std::move(plan.report);
  auto* applied = policy["fast"].as_object()["applied"].if_array();
  if (!applied) return;
  if (context.wrapper.frontend_threads) {
    applied->push_back(boost::json::object{
        {"key", "rustc -Zthreads"},
        {"value", std::to_string(*context.wrapper.frontend_threads)},
        {"why",
         "rustc's parallel frontend speeds up large crates compiled from scratch; applied by the wrapper to "
         "Cargo's non-incremental units only, never to compiler probes run by build scripts"}});
  }
  if (context.wrapper.fast_linker) {
    applied->push_back(boost::json::object{
        {"key", "linker"},
        {"value", fmt::format("wild ({})", util::os_to_string_lossy(*context.wrapper.fast_linker))},
        {"why",
         "relinking after an edit is markedly faster than with rustc's bundled LLD; applied to host builds "
         "of linked outputs when no linker is configured"}});
  }
}

// What a step of the preparation gives: nothing when the next step follows,
// an outcome that ends the session early, or an error.
using Early = util::Result<std::optional<SessionOutcome>>;
using PreparationStep = Early (*)(SessionContext&);

// The directory, the command and the settings everything after depends on;
// a session started by Zelkorin's own Cargo is refused before anything runs.
Early read_command_and_settings(SessionContext& context) {
  const auto& request = context.request;
  if (!request.cwd)
    return util::fail(fmt::format("cannot determine the current directory: {}", util::error_text(request.cwd.error())));
  context.cwd = *request.cwd;
  context.invocation = resolve::scan_cargo_args(request.argv);
  if (auto refusal = resolve::check_exec_guard(request.env)) return util::fail(*refusal);
  auto settings = config::load_effective_settings(context.cwd, context.layout.config_file(), request.env);
  if (!settings) return util::fail(fmt::format("invalid Zelkorin configuration: {}", settings.error().message));
  context.settings = std::move(*settings);
  return std::nullopt;
}

// `install` and `uninstall` are the program's own commands, never Cargo's.
Early hand_install_to_its_command(SessionContext& context) {
  const bool installs = context.invocation.subcommand == "install" || context.invocation.subcommand == "uninstall";
  if (!installs || context.request.scenario) return std::nullopt;
  auto outcome = hand_to_install(context);
  if (!outcome) return tl::unexpected(outcome.error());
  return std::move(*outcome);
}

// The toolchain, the workspace and its build directory, with the cache's
// first use recorded before the engine makes the cache's first area.
Early open_engine(SessionContext& context) {
  if (const auto& cache = context.layout.cache()) space::record_first_usage_if_new(*cache);
  ui::EngineReport report;
  auto engine = engine::engine_for_dir(context.layout, context.request.env, context.invocation, context.cwd,
                                       context.settings, report);
  if (!engine) return util::fail(engine.error());
  context.engine = std::move(*engine);
  return std::nullopt;
}

// A Cargo started inside another session's build records into that session,
// or runs as it is when the settings ask for upstream behaviour.
Early find_parent_session(SessionContext& context) {
  context.parent_session_id = parent_session(context.request.env);
  if (context.parent_session_id)
    context.nested_upstream = config::get_text(context.settings, config::Key::CompatibilityNestedCargo) == "upstream";
  return std::nullopt;
}

// The managed build directory is held for the whole session, so that no
// collection removes it while Cargo writes there.
Early hold_build_dir(SessionContext& context) {
  if (!context.engine.target_dir || !context.engine.target_dir->managed || !context.engine.workspace_root)
    return std::nullopt;
  const fs::path& dir = context.engine.target_dir->path;
  auto lock = builddir::lock_build_dir(dir);
  if (!lock) return util::fail(lock.error());
  context.build_dir_lock = std::move(*lock);
  builddir::mark_build_dir_used(context.layout, dir, *context.engine.workspace_root);
  if (auto notice = builddir::take_collected_notice(dir))
    ui::print_status(StatusLevel::Note,
                     fmt::format("{}: what was built there is built again by the next build", *notice));
  return std::nullopt;
}

// After the build directory is held, so that a collection for room keeps it.
Early make_room_on_disk(SessionContext& context) {
  collect_if_disk_nearly_full(context.layout, context.settings, context.request.env);
  return std::nullopt;
}

// Only the commands that read Cargo's configuration get it; its aliases
// name what an external command is.
Early take_cargo_config(SessionContext& context) {
  if (reads_cargo_config(context.invocation.family)) context.cargo_config = context.engine.cargo_config;
  resolve::external_command_spec(context.invocation, context.cargo_config.aliases);
  return std::nullopt;
}

// Commands that are not recorded (no subcommand, a query whose output is
// kept as it is, a nested Cargo that asked for upstream) run as they are.
Early bypass_unrecorded(SessionContext& context) {
  const auto& request = context.request;
  bool keep = true;
  const bool query = context.invocation.family == resolve::CommandFamily::Query;
  if (query && !request.scenario && !request.own_stdout)
    keep = resolve::output_mode(context.invocation, context.engine.build_targets, request.argv, context.settings) !=
           resolve::OutputMode::RenderText;
  if (!request.scenario && (!context.invocation.subcommand || (query && keep) || context.nested_upstream)) {
    auto outcome = bypass(context.engine, request, context.invocation, context.cwd);
    if (!outcome) return tl::unexpected(outcome.error());
    return std::move(*outcome);
  }
  context.keep_own_output = request.scenario || request.own_stdout;
  return std::nullopt;
}

// Where the session is recorded, under a new id, and where the artifact
// cache is.
Early open_store(SessionContext& context) {
  context.store = store::open_workspace_store(context.layout, context.engine.workspace_root);
  context.store_writable = store::ensure_workspace_dir(context.store).has_value();
  context.session_id = util::new_ulid();
  context.artifacts_dir =
      context.request.artifacts_dir ? *context.request.artifacts_dir : artifacts_dir(context.layout);
  return std::nullopt;
}

// The wrapper chain observes the compiler runs; a store that cannot be
// written leaves nothing to record them in.
Early set_up_wrapper_chain(SessionContext& context) {
  auto wrapper = configure_wrapper(context.layout, context.invocation.family, context.settings, context.cargo_config,
                                   context.store.dir, context.session_id, context.artifacts_dir, context.engine,
                                   context.request.env);
  if (!wrapper) return util::fail(wrapper.error());
  context.wrapper = std::move(*wrapper);
  if (!context.store_writable) context.wrapper.instrumented = false;
  return std::nullopt;
}

// Fast mode's overrides of Cargo's profile, after the wrapper chain whose
// choices it reports.
Early plan_fast_overrides(SessionContext& context) {
  plan_fast_mode(context);
  return std::nullopt;
}

// The preparation, in order: each step may end the session early.
constexpr PreparationStep kPreparation[] = {
    read_command_and_settings,
    hand_install_to_its_command,
    open_engine,
    find_parent_session,
    hold_build_dir,
    make_room_on_disk,
    take_cargo_config,
    bypass_unrecorded,
    open_store,
    set_up_wrapper_chain,
    plan_fast_overrides,
};

}  // namespace

util::Result<fs::path> artifacts_dir(const util::Layout& layout) {
  if (!layout.cache()) return tl::unexpected(layout.cache().error());
  return layout.artifacts();
}

util::Result<std::variant<SessionContext, SessionOutcome>> prepare_session(const util::Layout& layout,
                                                                           SessionRequest request) {
  SessionContext context;
  context.t0 = std::chrono::steady_clock::now();
  context.layout = layout;
  context.request = std::move(request);
  for (PreparationStep step : kPreparation) {
    auto early = step(context);
    if (!early) return tl::unexpected(early.error());
    if (*early) return std::move(**early);
  }
  return context;
}

util::Result<SessionOutcome> run_cargo_session(const util::Layout& layout, SessionRequest request) {
  auto prepared = prepare_session(layout, std::move(request));
  if (!prepared) return util::fail(prepared.error());
  if (auto* early = std::get_if<SessionOutcome>(&*prepared)) return std::move(*early);
  auto& context = std::get<SessionContext>(*prepared);
  auto run = run_cargo_phase(context);
  if (!run) return util::fail(run.error());
  return complete_session(context, *run);
}

}  // namespace session
