// The session's Cargo run: how Cargo's output reaches the terminal, the
// arguments and streams Cargo gets, the active marker, the run with its
// output threads, the stored output, notices, and the second run that
// executes what `test`, `bench` and `run` built.

#include <fmt/format.h>

#include "active_sessions.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"
#include "prebuilt/prebuilt.hpp"
#include "proc.hpp"
#include "selfupdate.hpp"
#include "session/cargo_args.hpp"
#include "session/cargo_child.hpp"
#include "session/events.hpp"
#include "session/replay.hpp"
#include "session/runner.hpp"
#include "session/session.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/upkeep.hpp"
#include "ui/notices.hpp"
#include "ui/stored_output.hpp"
#include "ui/ui.hpp"
#include "util/scope_guard.hpp"
#include "util/time.hpp"

namespace session {
namespace {

using resolve::OutputMode;

// What the steps of one Cargo run hand on to each other.
struct CargoRunState {
  OutputMode mode = OutputMode::CargoOwn;
  platform::Command command;
  bool observe = false;  // Cargo's own JSON messages are read as they pass through
  std::optional<ui::RenderThreads> render_slot;
  std::optional<MessageChannel::Receiver> collected;
  std::optional<std::string> prebuilt_key;  // set where the whole build may be replayed and stored
  std::optional<prebuilt::PrebuiltHit> stored;
  CargoRunResult result;
};

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

platform::Command command_for(const SessionContext& context, const std::vector<std::string>& args) {
  CargoCommandContext command;
  command.engine = &context.engine;
  command.invocation = &context.invocation;
  command.working_dir = context.cwd;
  command.env_set = context.wrapper.env_set;
  command.env_remove = context.wrapper.env_remove;
  command.extra_env = context.request.extra_env;
  command.session_id = context.session_id;
  return cargo_command(command, args);
}

// A caller that keeps the output for itself (a benchmark, an experiment)
// gets Cargo's own; otherwise the settings and the terminal decide.
OutputMode choose_output_mode(const SessionContext& context) {
  if (context.keep_own_output) return OutputMode::CargoOwn;
  return resolve::output_mode(context.invocation, context.engine.build_targets, context.request.argv, context.settings);
}

// `test`, `bench` and `run` are rendered as a build that does not run what
// it built; without a runner that does nothing, Cargo shows its own output.
AddedCargoArgs build_first_args(const SessionContext& context, CargoRunState& state) {
  AddedCargoArgs added;
  if (!resolve::builds_then_runs(state.mode)) return added;
  auto host = host_triple(context.layout, context.engine, context.request.env);
  auto noop = host ? noop_runner_config(state.mode, context.cargo_config.runner_triples, *host) : std::nullopt;
  if (!noop) {
    state.mode = OutputMode::CargoOwn;
    return added;
  }
  added.subcommand = noop->extra_args;
  added.global = noop->config_args;
  return added;
}

// The renderer reads Cargo's progress and messages in a stable form: JSON
// messages, progress always drawn and wide, ASCII only.
void add_render_args(OutputMode mode, AddedCargoArgs& added, const util::Environment& env) {
  if (mode == OutputMode::CargoOwn) return;
  if (mode != OutputMode::RenderText) added.subcommand.push_back(message_format_arg(env));
  for (const char* value : {"term.progress.when=\"always\"", "term.progress.width=1000", "term.unicode=false"}) {
    added.global.push_back("--config");
    added.global.push_back(value);
  }
  if (mode == OutputMode::RenderText && ui::colour_env_override(env)) {
    added.global.push_back("--config");
    added.global.push_back("term.color=\"always\"");
  }
}

// Which of Cargo's streams the session takes, and whether it reads Cargo's
// own JSON messages as they pass through.
void set_streams(const SessionContext& context, CargoRunState& state) {
  auto& command = state.command;
  const OutputMode mode = state.mode;
  const bool renders = state.result.renders;
  const auto& request = context.request;
  const bool auto_json = !request.own_stdout &&
                         config::get_text(context.settings, config::Key::MeasurementCargoJson) == "auto" &&
                         context.invocation.json_messages && resolve::is_build_family(context.invocation.family);
  if (auto_json) {
    const bool stdout_terminal = platform::is_terminal(platform::StdStream::Out);
    if (mode == OutputMode::RenderText) {
      command.err.kind = platform::Stdio::Pipe;
    } else if (!(stdout_terminal && !renders)) {
      command.out.kind = platform::Stdio::Pipe;
      if (renders) command.err.kind = platform::Stdio::Pipe;
    }
    state.observe = !stdout_terminal;
    return;
  }
  if (mode == OutputMode::RenderText) {
    command.err.kind = platform::Stdio::Pipe;
  } else if (renders) {
    command.out.kind = platform::Stdio::Pipe;
    command.err.kind = platform::Stdio::Pipe;
  } else if (request.own_stdout) {
    command.out = {platform::Stdio::Fd, 2};
  }
}

// The user's arguments with the session's, and the streams Cargo gets.
CargoRunState plan_first_run(const SessionContext& context) {
  CargoRunState state;
  state.mode = choose_output_mode(context);
  AddedCargoArgs added = build_first_args(context, state);
  added.global.insert(added.global.begin(), context.fast_args.begin(), context.fast_args.end());
  state.result.renders = state.mode != OutputMode::CargoOwn;
  add_render_args(state.mode, added, context.request.env);
  state.command = command_for(context, insert_cargo_args(context.request.argv, context.invocation, added));
  set_streams(context, state);
  return state;
}

// The wrapper set-up's problems are the user's to see before Cargo's output.
void show_wrapper_notes(const SessionContext& context) {
  for (const auto& note : context.wrapper.notes) ui::print_status(StatusLevel::Warn, note);
}

// From here to the end of the session a signal asking this process to end
// goes to Cargo instead, so that Cargo stops its compilers and the session
// still records how the build ended.
void catch_termination_signals(SessionContext& context) {
  context.termination = std::make_unique<platform::TerminationSignals>();
}

// Other commands learn from the marker that this session runs.
void mark_session_active(const SessionContext& context, CargoRunState& state) {
  state.result.marker =
      write_active_marker(context.layout, context.session_id, context.engine.workspace_root, context.cwd);
  state.result.preflight_ns = elapsed_ns(context.t0);
}

// Listing the markers deletes those a killed front end left behind; done
// while Cargo starts, the listing costs the build nothing.
void sweep_stale_markers(const SessionContext& context) { (void)live_sessions(context.layout); }

void remove_active_marker(const CargoRunResult& run) {
  if (!run.marker) return;
  std::error_code ignored;
  fs::remove(*run.marker, ignored);
}

std::vector<boost::json::value> message_values(const std::vector<CargoMessage>& messages) {
  std::vector<boost::json::value> values;
  values.reserve(messages.size());
  for (const auto& message : messages) values.emplace_back(message.object());
  return values;
}

// A rendered build keeps Cargo's messages and its whole output: only such a
// build can be stored, and replayed in place of Cargo.
void look_up_stored_build(const SessionContext& context, CargoRunState& state) {
  const OutputMode mode = state.mode;
  if (!context.store_writable || !state.result.renders ||
      !(resolve::builds_then_runs(mode) || mode == OutputMode::Render))
    return;
  state.prebuilt_key = prebuilt_key(state.command.args, context.cwd, context.engine, context.request.env);
  if (state.prebuilt_key) state.stored = prebuilt::load_record(context.store.dir, *state.prebuilt_key);
}

// Nothing the build read has changed: its stored output stands for Cargo's.
void replay_stored_build(const SessionContext& context, CargoRunState& state) {
  state.result.started_wall_ns = util::now_unix_ns();
  ui::up_to_date_line(state.stored->units, state.stored->warnings_line);
  if (context.wrapper.event_dir) {
    std::error_code ignored;
    fs::copy_file(state.stored->output, *context.wrapper.event_dir / "cargo-output.jsonl",
                  fs::copy_options::overwrite_existing, ignored);
  }
  state.result.exit_status = {};
  state.result.duration_ns = 0;
}

// Where Cargo writes: the files there change while it runs by design.
std::optional<fs::path> cargo_target_dir(const SessionContext& context) {
  if (context.engine.target_dir) return context.engine.target_dir->path;
  if (context.engine.cargo_config.target_dir) return context.engine.cargo_config.target_dir;
  if (context.engine.workspace_root) return *context.engine.workspace_root / "target";
  return std::nullopt;
}

// A successful build is kept for the next identical command.
void store_whole_build(const SessionContext& context, const CargoRunState& state, const ui::RendererResult& rendered,
                       std::string output) {
  const auto& run = state.result;
  if (!state.prebuilt_key || !run.exit_status.success() || run.cancelled_by || rendered.renderer_failed) return;
  prebuilt::StoredBuild build;
  build.messages = message_values(rendered.messages);
  build.session_dir = context.cwd;
  build.workspace_root = context.engine.workspace_root;
  build.cargo = toolchain::tool_path(context.engine.toolchain.dir, "cargo");
  build.output = std::move(output);
  build.units = rendered.units;
  build.warnings_line = rendered.warnings_line;
  build.home = context.layout.home;
  build.target_dir = cargo_target_dir(context);
  build.started_wall_ns = run.started_wall_ns;
  build.messages_cut = rendered.cut;
  prebuilt::store_build(context.store.dir, *state.prebuilt_key, build);
}

// Spawns Cargo with the output threads its streams ask for and waits for it.
util::Result<void> run_cargo(SessionContext& context, CargoRunState& state) {
  state.result.started_wall_ns = util::now_unix_ns();
  auto started = std::chrono::steady_clock::now();
  auto [collector, collected] = MessageChannel::make();
  OutputThreadContext threads;
  threads.output_mode = state.mode;
  threads.render_slot = &state.render_slot;
  threads.subcommand = context.invocation.subcommand;
  threads.alias_of = context.invocation.alias_of;
  threads.renders = state.result.renders;
  threads.render_flag = context.request.render_flag;
  threads.collector = collector;
  if (context.artifacts_dir) threads.cache_dir = context.artifacts_dir->parent_path();
  auto& signals = *context.termination;
  auto status = proc::spawn_and_wait(state.command, [&](platform::Child& child) {
    signals.forward_to(child.pid);
    spawn_output_threads(threads, child);
    sweep_stale_markers(context);
  });
  signals.forward_to(0);
  // Only the reader's sender may remain, so that a reader that ends unheard
  // ends the wait for the messages.
  collector.reset();
  threads.collector.reset();
  if (!status) return util::fail(cannot_execute_cargo(context.engine.engine_program, status.error()));
  if (threads.thread_failure) return util::fail(*threads.thread_failure);
  state.result.exit_status = *status;
  state.result.duration_ns = elapsed_ns(started);
  state.result.cancelled_by = signals.received();
  state.collected = std::move(collected);
  return {};
}

// The messages the pass-through reader kept; a reader that does not finish
// soon after Cargo costs the record its messages, never the session.
void collect_observed_messages(CargoRunState& state) {
  if (!state.observe || !state.collected) return;
  if (auto messages = state.collected->recv_for(std::chrono::seconds(5)))
    state.result.messages = message_values(*messages);
}

// The renderer draws its closing lines once Cargo has ended; what it kept is
// the run's stored output and its messages.
void finish_rendering(const SessionContext& context, CargoRunState& state) {
  if (!state.render_slot) return;
  auto& run = state.result;
  EventCounts counts;
  if (context.wrapper.event_dir) counts = count_event_files(*context.wrapper.event_dir);
  ui::FinishInfo finish;
  if (!run.exit_status.signal) finish.exit_code = run.exit_status.code;
  finish.signal = run.exit_status.signal;
  finish.interrupted = run.cancelled_by.has_value();
  finish.elapsed_ns = run.duration_ns;
  finish.restored = counts.hits;
  auto rendered = ui::join_renderer(std::move(*state.render_slot), finish);
  run.renderer_failed = rendered.renderer_failed;
  if (counts.foreign_out_dir) ui::show_foreign_out_dir_notice(context.layout, counts.foreign_out_dir);
  std::string output = ui::stored_output_text(rendered.kept);
  if (context.wrapper.event_dir && !rendered.renderer_failed)
    (void)ui::write_stored_output(*context.wrapper.event_dir, output);
  store_whole_build(context, state, rendered, std::move(output));
  run.messages = message_values(rendered.messages);
}

// Checks for a newer Zelkorin and a newer Rust release, started in the
// background so that the next build may tell of them.
void background_checks(const SessionContext& context, bool renders) {
  const fs::path& program = resolve::current_exe_path().path;
  if (renders)
    if (auto notice = selfupdate::show_update_notice(context.settings, context.layout, context.request.env, program))
      ui::print_status(StatusLevel::Note, *notice);
  selfupdate::spawn_background_check(context.settings, context.layout, context.request.env, program);
  if (!context.engine.channel_key) return;
  auto started = toolchain::start_background_update(
      context.layout.home, *context.engine.channel_key, program,
      config::get_text(context.settings, config::Key::ToolchainAutoUpdate), context.request.env);
  if (!started && renders)
    ui::print_status(StatusLevel::Note,
                     fmt::format("Zelkorin could not check for a newer Rust release: {}", started.error().message));
}

// The tests, benchmarks or program run with Cargo's own output: the same
// command again without the build-only arguments and without the renderer.
util::Result<void> run_what_was_built(SessionContext& context, CargoRunState& state) {
  auto& run = state.result;
  if (!resolve::builds_then_runs(state.mode) || !run.exit_status.success() || run.cancelled_by) return {};
  AddedCargoArgs added;
  added.global = context.fast_args;
  added.global.push_back("--config");
  added.global.push_back("build.warnings=\"allow\"");
  if (state.mode == OutputMode::RenderThenRun) added.subcommand.push_back("--quiet");
  platform::Command again = command_for(context, insert_cargo_args(context.request.argv, context.invocation, added));
  auto& signals = *context.termination;
  auto started = std::chrono::steady_clock::now();
  auto status = proc::spawn_and_wait(again, [&](platform::Child& child) { signals.forward_to(child.pid); });
  signals.forward_to(0);
  if (!status) return util::fail(cannot_execute_cargo(context.engine.engine_program, status.error()));
  run.exit_status = *status;
  run.duration_ns += elapsed_ns(started);
  run.cancelled_by = signals.received();
  return {};
}

}  // namespace

util::Result<CargoRunResult> run_cargo_phase(SessionContext& context) {
  CargoRunState state = plan_first_run(context);
  show_wrapper_notes(context);
  catch_termination_signals(context);
  mark_session_active(context, state);
  {
    // The marker goes on every way out, an error too: a stale one would
    // list a session that no longer runs until the next listing.
    util::ScopeGuard unmark([&] { remove_active_marker(state.result); });
    look_up_stored_build(context, state);
    if (state.stored) {
      replay_stored_build(context, state);
    } else {
      if (auto ran = run_cargo(context, state); !ran) return util::fail(ran.error());
      collect_observed_messages(state);
      finish_rendering(context, state);
    }
    background_checks(context, state.result.renders);
    if (auto second = run_what_was_built(context, state); !second) return util::fail(second.error());
  }
  state.result.post_start = std::chrono::steady_clock::now();
  return std::move(state.result);
}

}  // namespace session
