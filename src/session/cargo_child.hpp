#pragma once
// Running Cargo as a child: the command that starts it, and the threads that
// copy, render or pass through its output while it runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cargo_messages.hpp"
#include "platform/process.hpp"
#include "resolve/resolve.hpp"
#include "ui/renderer.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace engine {
struct Engine;
}

namespace session {

using MessageChannel = util::Channel<std::vector<CargoMessage>>;

// What the command that runs Cargo is built from; the engine and the
// invocation are the session's own and outlive the command.
struct CargoCommandContext {
  const engine::Engine* engine = nullptr;
  const resolve::CargoInvocation* invocation = nullptr;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::string session_id;
};

platform::Command cargo_command(const CargoCommandContext& context, const std::vector<std::string>& args);

// "could not execute Cargo {}: {}"
std::string cannot_execute_cargo(const std::filesystem::path& program, const std::error_code& error);

struct OutputThreadContext {
  resolve::OutputMode output_mode = resolve::OutputMode::Render;
  std::optional<ui::RenderThreads>* render_slot = nullptr;
  std::optional<std::string> subcommand;
  std::optional<std::string> alias_of;
  bool renders = true;
  bool render_flag = false;  // quiet builds (for `install`)
  MessageChannel::Sender collector;
  std::optional<std::filesystem::path> cache_dir;
  // Set when a thread could not be started; the runner stops with it.
  std::optional<std::string> thread_failure;
};

inline constexpr std::string_view kThreadStartFailed = "failed to spawn thread";

// The action given to proc::spawn_and_wait: takes the child's pipes and starts
// the threads the output mode asks for.
void spawn_output_threads(OutputThreadContext& context, platform::Child& child);

// The renderer threads over Cargo's two pipes (the descriptors become theirs).
// A thread that cannot be started is the error; those already started are let go.
util::IoResult<ui::RenderThreads> start_renderer(platform::UniqueFd stdout_fd, platform::UniqueFd stderr_fd,
                                                 bool no_run, const std::string& command_word, bool render_flag,
                                                 std::optional<std::filesystem::path> cache_dir);
util::IoResult<ui::RenderThreads> start_stderr_renderer(platform::UniqueFd stderr_fd, const std::string& command_word,
                                                        std::optional<std::filesystem::path> cache_dir);

// Starts the renderer thread: it takes the colour decision, the width and the
// terminal test of standard error, renders until Finished, and leaves its
// result in the slot (or marks the slot failed when rendering threw).
util::IoResult<std::thread> run_renderer(ui::RenderChannel::Receiver receiver, ui::RendererParams params,
                                         std::shared_ptr<ui::RenderThreads::Slot> slot);

// Copies one pipe into the render channel: standard output line by line
// (trailing carriage returns removed), standard error in pieces split at
// every carriage return. Closes the pipe at its end.
enum class PipeMode { Lines, Pieces };
void forward_pipe(platform::UniqueFd fd, PipeMode mode, const ui::RenderChannel::Sender& sender);

// Passes Cargo's standard output through to this process's unchanged while it
// parses Cargo's messages; sends the kept messages on the collector at the end.
void stdout_reader(platform::UniqueFd fd, MessageChannel::Sender collector);

}  // namespace session
