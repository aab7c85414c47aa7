// The session's Cargo run: how Cargo's output reaches the terminal, the
// arguments and streams Cargo gets, the active marker, the run with its
// output threads, the stored output, notices, and the second run that
// executes what `test`, `bench` and `run` built.

#include <fmt/format.h>

#include "platform/console.hpp"
#include "proc.hpp"
#include "selfupdate.hpp"
#include "session.hpp"
#include "session/active.hpp"
#include "session/cargo_args.hpp"
#include "session/cargo_child.hpp"
#include "session/runner.hpp"
#include "toolchain/upkeep.hpp"
#include "ui.hpp"
#include "ui/notices.hpp"
#include "ui/stored_output.hpp"
#include "util/home.hpp"
#include "util/time.hpp"

namespace session {
namespace {

using resolve::OutputMode;

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

bool build_like(resolve::CommandFamily family) {
  return static_cast<std::uint8_t>(family) <= static_cast<std::uint8_t>(resolve::CommandFamily::Fix);
}

bool builds_first(OutputMode mode) { return mode == OutputMode::RenderThenTest || mode == OutputMode::RenderThenRun; }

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

// Which of Cargo's streams the session takes, and whether it reads Cargo's
// own JSON messages as they pass through.
bool set_streams(platform::Command& command, const SessionContext& context, OutputMode mode, bool renders) {
  const auto& request = context.request;
  const bool auto_json = !request.own_stdout && config::get_text(context.settings, "measurement.cargo-json") == "auto" &&
                         context.invocation.json_messages && build_like(context.invocation.family);
  if (auto_json) {
    const bool stdout_terminal = platform::is_terminal(platform::StdStream::Out);
    if (mode == OutputMode::RenderText) {
      command.err.kind = platform::Stdio::Pipe;
    } else if (!(stdout_terminal && !renders)) {
      command.out.kind = platform::Stdio::Pipe;
      if (renders) command.err.kind = platform::Stdio::Pipe;
    }
    return !stdout_terminal;
  }
  if (mode == OutputMode::RenderText) {
    command.err.kind = platform::Stdio::Pipe;
  } else if (renders) {
    command.out.kind = platform::Stdio::Pipe;
    command.err.kind = platform::Stdio::Pipe;
  } else if (request.own_stdout) {
    command.out = {platform::Stdio::Fd, 2};
  }
  return false;
}

void background_checks(const SessionContext& context, bool renders) {
  const fs::path& program = resolve::current_exe_path().path;
  if (renders)
    if (auto notice = selfupdate::show_update_notice(context.settings)) ui::print_status(StatusLevel::Note, *notice);
  selfupdate::spawn_background_check(context.settings, program);
  if (!context.engine.channel_key) return;
  auto started = toolchain::start_background_update(util::home_dir(), *context.engine.channel_key, program,
                                                    config::get_text(context.settings, "toolchain.auto-update"));
  if (!started && renders)
    ui::print_status(StatusLevel::Note,
                     fmt::format("Zelkorin could not check for a newer Rust release: {}", started.error().message));
}

std::vector<boost::json::value> message_values(const std::vector<CargoMessage>& messages) {
  std::vector<boost::json::value> values;
  values.reserve(messages.size());
  for (const auto& message : messages) values.emplace_back(message.object());
  return values;
}

}  // namespace

util::Result<CargoRunResult> run_cargo_phase(SessionContext& context) {
  const auto& request = context.request;
  OutputMode mode = context.keep_own_output ? OutputMode::CargoOwn
                                            : resolve::output_mode(context.invocation, context.engine.build_targets,
                                                                   request.argv, context.settings);

  // The user's arguments, with what goes at their end (before a "--").
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> added = context.fast_args;
  if (builds_first(mode)) {
    auto host = host_triple(context.engine);
    auto noop = host ? noop_runner_config(mode, context.cargo_config.runner_triples, *host) : std::nullopt;
    if (!noop) {
      mode = OutputMode::CargoOwn;
    } else {
      for (const auto& arg : noop->extra_args) argv = ui::push_cargo_arg(std::move(argv), arg);
      added.insert(added.end(), noop->config_args.begin(), noop->config_args.end());
    }
  }
  const bool renders = mode != OutputMode::CargoOwn;
  if (renders) {
    if (mode != OutputMode::RenderText) argv = ui::push_cargo_arg(std::move(argv), ui::message_format_arg());
    for (const char* value : {"term.progress.when=\"always\"", "term.progress.width=1000", "term.unicode=false"}) {
      added.push_back("--config");
      added.push_back(value);
    }
    if (mode == OutputMode::RenderText && ui::colour_env_override()) {
      added.push_back("--config");
      added.push_back("term.color=\"always\"");
    }
  }
  platform::Command command = command_for(context, insert_cargo_args(argv, context.invocation, added));
  const bool observe = set_streams(command, context, mode, renders);

  for (const auto& note : context.wrapper.notes) ui::print_status(StatusLevel::Warn, note);

  CargoRunResult run;
  run.renders = renders;
  // Listing the markers deletes those a killed front end left behind.
  (void)live_sessions();
  run.marker = write_active_marker(context.session_id, context.engine.workspace_root, context.cwd);
  run.preflight_ns = elapsed_ns(context.t0);

  run.started_wall_ns = util::now_unix_ns();
  auto started = std::chrono::steady_clock::now();
  auto [collector, collected] = MessageChannel::make();
  std::optional<ui::RenderThreads> render_slot;
  OutputThreadContext threads;
  threads.output_mode = static_cast<std::uint8_t>(mode);
  threads.render_slot = &render_slot;
  threads.subcommand = context.invocation.subcommand;
  threads.alias_of = context.invocation.alias_of;
  threads.renders = renders;
  threads.render_flag = request.render_flag;
  threads.collector = collector;
  threads.cache_dir = context.artifacts_dir.parent_path();
  auto status = proc::spawn_and_wait(command, [&](platform::Child& child) { spawn_output_threads(threads, child); });
  // Only the reader's sender may remain, so that a reader that ends unheard
  // ends the wait below.
  collector.reset();
  threads.collector.reset();
  if (!status) return util::fail(cannot_execute_cargo(context.engine.engine_program, status.error()));
  if (threads.thread_failure) return util::fail(*threads.thread_failure);
  run.exit_status = *status;
  run.duration_ns = elapsed_ns(started);

  if (observe)
    if (auto messages = collected.recv_for(std::chrono::seconds(5))) run.messages = message_values(*messages);

  if (render_slot) {
    EventCounts counts;
    if (context.wrapper.event_dir) counts = count_event_files(*context.wrapper.event_dir);
    ui::FinishInfo finish;
    if (!run.exit_status.signal) finish.exit_code = run.exit_status.code;
    finish.signal = run.exit_status.signal;
    finish.elapsed_ns = run.duration_ns;
    finish.restored = counts.hits;
    auto rendered = ui::join_renderer(std::move(*render_slot), finish);
    run.renderer_failed = rendered.renderer_failed;
    if (counts.foreign_out_dir) ui::show_foreign_out_dir_notice(counts.foreign_out_dir);
    if (context.wrapper.event_dir && !rendered.renderer_failed)
      (void)ui::write_stored_output(*context.wrapper.event_dir, rendered.kept);
    run.messages = message_values(rendered.messages);
  }

  background_checks(context, renders);

  if (builds_first(mode) && run.exit_status.success()) {
    std::vector<std::string> second = request.argv;
    if (mode == OutputMode::RenderThenRun) second = ui::push_cargo_arg(std::move(second), "--quiet");
    std::vector<std::string> allow = context.fast_args;
    allow.push_back("--config");
    allow.push_back("build.warnings=\"allow\"");
    platform::Command again = command_for(context, insert_cargo_args(second, context.invocation, allow));
    auto second_started = std::chrono::steady_clock::now();
    auto second_status = proc::spawn_and_wait(again);
    if (!second_status) return util::fail(cannot_execute_cargo(context.engine.engine_program, second_status.error()));
    run.exit_status = *second_status;
    run.duration_ns += elapsed_ns(second_started);
  }

  if (run.marker) {
    std::error_code ignored;
    fs::remove(*run.marker, ignored);
  }
  run.post_start = std::chrono::steady_clock::now();
  return run;
}

}  // namespace session
