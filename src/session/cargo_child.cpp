/*
 * Starts the threads that handle Cargo's output and builds the command that runs Cargo.
 * cargo_command layers the session's environment on top of the engine's command.
 * spawn_output_threads runs as the spawn action and picks one of three set-ups by output mode: a
 * renderer over standard error only, a detached reader that passes standard output through and
 * parses messages, or a renderer over both pipes. Each renderer set-up makes one render channel.
 * Copy threads running forward_pipe feed it, one renderer thread drains it, and the renderer
 * writes its result into a shared slot. A failure to start a thread is recorded in the context as
 * text, not thrown.
 */
#include "session/cargo_child.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "platform/console.hpp"
#include "platform/pipe.hpp"
#include "ui/ui.hpp"
#include "util/thread_pool.hpp"
#include "util/unicode.hpp"

namespace session {
namespace {

// Caps how many parsed messages stdout_reader keeps. Lines past the cap are still passed through,
// but they are not parsed.
constexpr std::size_t kMessageLimit = 200'000;
constexpr std::size_t kCopyBuffer = 8192;
constexpr std::size_t kReaderChunk = 65536;
// A partial line longer than this is dropped, so output without line feeds cannot grow the buffer
// without bound.
constexpr std::size_t kLongestPartialLine = 8 * 1024 * 1024;

// Threads already started are let go: with no renderer to receive, their
// sends fail and they end at once.
void let_go(ui::RenderThreads& threads) {
  for (auto& copy : threads.copies) {
    if (copy.thread.joinable()) copy.thread.detach();
  }
  // The detached entries are dropped, so the error path returns no thread handles.
  threads.copies.clear();
}

util::IoResult<ui::RenderThreads::Copy> start_copy(platform::UniqueFd fd, PipeMode mode,
                                                   const ui::RenderChannel::Sender& sender) {
  // The flag is shared between the thread and its Copy record. It is set even when forward_pipe
  // throws, because the catch swallows the exception.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = util::start_thread([fd = std::move(fd), mode, sender, finished]() mutable {
    try {
      forward_pipe(std::move(fd), mode, sender);
    } catch (...) {
    }
    finished->store(true);
  });
  if (!thread) return util::io_fail(thread.error());
  return ui::RenderThreads::Copy{std::move(*thread), finished};
}

std::string command_word(const OutputThreadContext& context) {
  // An alias reports the command it stands for. With neither an alias nor a subcommand, the word
  // is empty.
  if (context.alias_of) return *context.alias_of;
  return context.subcommand.value_or("");
}

}  // namespace

util::IoResult<std::thread> run_renderer(ui::RenderChannel::Receiver receiver, ui::RendererParams params,
                                         std::shared_ptr<ui::RenderThreads::Slot> slot) {
  return util::start_thread([receiver = std::move(receiver), params = std::move(params), slot]() mutable {
    try {
      // The colour decision, width and terminal test are all taken inside the renderer thread as
      // it starts.
      params.colour = ui::colour_env_override();
      params.width = ui::terminal_width();
      params.terminal = platform::is_terminal(platform::StdStream::Err);
      // Exactly one outcome is recorded: the result when rendering returns, the failed flag when
      // it throws.
      slot->result = ui::render_cargo_output(receiver, std::move(params));
    } catch (...) {
      slot->failed = true;
    }
  });
}

platform::Command cargo_command(const CargoCommandContext& context, const std::vector<std::string>& args) {
  // The environment is applied in this order: the engine's command, then env_set, extra_env and
  // the removals. The session id is set last, and guard_cargo_command then sees the finished
  // command.
  platform::Command command = engine::cargo_command(*context.engine, args, *context.invocation);
  command.cwd = context.working_dir;
  for (const auto& [name, value] : context.env_set) command.set_env(name, value);
  for (const auto& [name, value] : context.extra_env) command.set_env(name, value);
  for (const auto& name : context.env_remove) command.remove_env(name);
  command.set_env("ZELKO_SESSION_ID", context.session_id);
  resolve::guard_cargo_command(command, context.session_id);
  return command;
}

std::string cannot_execute_cargo(const std::filesystem::path& program, const std::error_code& error) {
  return fmt::format("could not execute Cargo {}: {}", program.string(), error.message());
}

void forward_pipe(platform::UniqueFd fd, PipeMode mode, const ui::RenderChannel::Sender& sender) {
  // pending holds the bytes after the last line feed from one read to the next.
  std::string pending;
  char buffer[kCopyBuffer];
  // Sends one line (without its line feed); false when nobody listens any more.
  auto send_line = [&](std::string_view raw) {
    std::string line = util::to_valid_utf8(raw);
    // Example: "ok\r\r" is sent as "ok". A line of only carriage returns is dropped, but reading
    // continues. An empty line is still sent.
    if (mode == PipeMode::Lines) {
      std::size_t end = line.size();
      while (end > 0 && line[end - 1] == '\r') --end;
      if (end == 0 && !line.empty()) return true;  // only carriage returns
      line.resize(end);
      return sender.send({ui::RenderInput::Kind::StdoutLine, std::move(line), {}});
    }
    // Each carriage return ends a piece, and empty pieces are sent too. For example, "a\rb" gives
    // "a" and "b", and "a\r" gives "a" and "".
    std::size_t start = 0;
    for (;;) {
      std::size_t cr = line.find('\r', start);
      std::string piece = line.substr(start, cr == std::string::npos ? std::string::npos : cr - start);
      if (!sender.send({ui::RenderInput::Kind::StderrPiece, std::move(piece), {}})) return false;
      if (cr == std::string::npos) return true;
      start = cr + 1;
    }
  };
  bool listening = true;
  while (listening) {
    auto n = platform::read_pipe(fd.get(), buffer, sizeof buffer);
    // A read error and end of file both end the copy.
    if (!n || *n == 0) break;
    pending.append(buffer, *n);
    std::size_t start = 0;
    // When a send fails, start still moves past that line, and the loop stops before the next
    // line.
    for (std::size_t lf; listening && (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      listening = send_line(std::string_view(pending).substr(start, lf - start));
    }
    // Only the consumed lines are erased; a trailing partial line waits for the next read.
    pending.erase(0, start);
  }
  // A last line without its line feed is still a line.
  if (listening && !pending.empty()) send_line(pending);
}

void stdout_reader(platform::UniqueFd fd, MessageChannel::Sender collector) {
  std::vector<CargoMessage> messages;
  {
    // The standard output lock is held for the whole read, so any other writer that takes it waits
    // until Cargo's output has ended.
    std::lock_guard hold(ui::stream_mutex(ui::StdStream::Out));
    std::string buffer;
    std::vector<char> chunk(kReaderChunk);
    bool passing = true;
    for (;;) {
      auto n = platform::read_pipe(fd.get(), chunk.data(), chunk.size());
      if (!n || *n == 0) break;
      std::string_view bytes(chunk.data(), *n);
      // A reader of ours that went away (`cargo build | head`) is no failure
      // of the build: Cargo's output is still drained and its messages kept.
      if (passing && !platform::write_std(platform::StdStream::Out, bytes)) passing = false;
      buffer.append(bytes);
      std::size_t start = 0;
      for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
        // Past the cap, lines are still consumed so the buffer empties, but they are not parsed.
        if (messages.size() >= kMessageLimit) continue;
        // Lines that do not parse as messages are skipped.
        if (auto message = parse_cargo_message(std::string_view(buffer).substr(start, lf - start)))
          messages.push_back(std::move(*message));
      }
      buffer.erase(0, start);
      // After a clear, the rest of that long line is read later as a line of its own.
      if (buffer.size() > kLongestPartialLine) buffer.clear();
    }
  }
  fd.reset();
  // The messages are sent once, after end of file, as one vector.
  collector.send(std::move(messages));
}

namespace {

struct Pipe {
  platform::UniqueFd fd;
  PipeMode mode;
};

// The render channel, a copy thread per pipe (in the order given) and the
// renderer; threads already started are let go when a later one cannot start.
util::IoResult<ui::RenderThreads> start_render_threads(std::vector<Pipe> pipes, ui::RendererParams params) {
  // All copy threads share this one sender; the renderer takes the receiver.
  auto [sender, receiver] = ui::RenderChannel::make();
  ui::RenderThreads threads;
  for (auto& pipe : pipes) {
    auto copy = start_copy(std::move(pipe.fd), pipe.mode, sender);
    if (!copy) {
      let_go(threads);
      return util::io_fail(copy.error());
    }
    threads.copies.push_back(std::move(*copy));
  }
  // The slot is created before the renderer starts, so the thread and the returned threads hold
  // the same slot.
  threads.slot = std::make_shared<ui::RenderThreads::Slot>();
  auto renderer = run_renderer(std::move(receiver), std::move(params), threads.slot);
  if (!renderer) {
    let_go(threads);
    return util::io_fail(renderer.error());
  }
  threads.renderer = std::move(*renderer);
  threads.sender = std::move(sender);
  return threads;
}

}  // namespace

util::IoResult<ui::RenderThreads> start_renderer(platform::UniqueFd stdout_fd, platform::UniqueFd stderr_fd,
                                                 bool no_run, const std::string& command_word, bool render_flag,
                                                 std::optional<std::filesystem::path> cache_dir) {
  ui::RendererParams params;
  params.variant = ui::RenderVariant::Build;
  // no_run hides the lines of the run that follows the build.
  params.hide_run_lines = no_run;
  params.quiet = render_flag;
  params.kind = ui::summary_kind(command_word);
  params.cache_dir = std::move(cache_dir);
  std::vector<Pipe> pipes;
  // Standard output is copied as lines and standard error as carriage-return pieces.
  pipes.push_back({std::move(stdout_fd), PipeMode::Lines});
  pipes.push_back({std::move(stderr_fd), PipeMode::Pieces});
  return start_render_threads(std::move(pipes), std::move(params));
}

util::IoResult<ui::RenderThreads> start_stderr_renderer(platform::UniqueFd stderr_fd, const std::string& command_word,
                                                        std::optional<std::filesystem::path> cache_dir) {
  ui::RendererParams params;
  params.variant = ui::RenderVariant::Command;
  params.command = command_word;
  params.cache_dir = std::move(cache_dir);
  std::vector<Pipe> pipes;
  pipes.push_back({std::move(stderr_fd), PipeMode::Pieces});
  return start_render_threads(std::move(pipes), std::move(params));
}

namespace {

// A thread that cannot be started leaves the session without its output:
// the action records it and the session runner ends the run with its text.
util::IoResult<void> start_output_threads(OutputThreadContext& context, platform::Child& child) {
  // Text mode renders standard error only; with no standard error pipe, nothing is started.
  if (context.output_mode == resolve::OutputMode::RenderText) {
    if (!child.stderr_fd.valid()) return {};
    // Clears any previous render threads before the new ones are stored.
    context.render_slot->reset();
    auto threads = start_stderr_renderer(std::move(child.stderr_fd), command_word(context), context.cache_dir);
    if (!threads) return util::io_fail(threads.error());
    *context.render_slot = std::move(*threads);
    return {};
  }
  // When not rendering, standard output is passed through by a reader whose only result is the
  // message channel.
  if (!context.renders) {
    if (!child.stdout_fd.valid()) return {};
    auto reader = util::start_thread([fd = std::move(child.stdout_fd), collector = context.collector]() mutable {
      try {
        stdout_reader(std::move(fd), std::move(collector));
      } catch (...) {
      }
    });
    if (!reader) return util::io_fail(reader.error());
    // The thread is detached: the messages are awaited on the channel, not by a join.
    reader->detach();
    return {};
  }
  // Rendering needs both pipes. If either is missing, both are closed so that neither stays open
  // without a reader.
  if (!child.stdout_fd.valid() || !child.stderr_fd.valid()) {
    child.stdout_fd.reset();
    child.stderr_fd.reset();
    return {};
  }
  context.render_slot->reset();
  auto threads = start_renderer(std::move(child.stdout_fd), std::move(child.stderr_fd),
                                resolve::builds_then_runs(context.output_mode), command_word(context),
                                context.render_flag, context.cache_dir);
  if (!threads) return util::io_fail(threads.error());
  *context.render_slot = std::move(*threads);
  return {};
}

}  // namespace

void spawn_output_threads(OutputThreadContext& context, platform::Child& child) {
  // Only the fixed text is kept; the error's own details are dropped.
  if (!start_output_threads(context, child)) context.thread_failure = std::string(kThreadStartFailed);
}

}  // namespace session
