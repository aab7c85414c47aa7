/*
 * Tests the session code that runs Cargo as a child process. It covers splitting piped bytes into
 * render inputs, building the child's command and environment, picking a summary kind from the
 * command word, and starting output threads from inside spawn_and_wait. Most tests pipe a real
 * Cargo build or a Python script, then redirect this process's own standard error or output to a
 * file. After that they join the renderer from the filled slot and compare its printed summary and
 * result counts. The last test drives run_renderer directly with a writer that throws.
 */
#include <fcntl.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "proc.hpp"
#include "renderer_fixture.hpp"
#include "session/cargo_child.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;

// Sends the bytes through feed_bytes into a fresh render channel and collects every input that
// comes out. The sender is reset before draining so the receiver sees the channel end and recv
// stops yielding inputs, which ends the loop.
std::vector<ui::RenderInput> pieces_of(const std::string& bytes, session::PipeMode mode) {
  auto [sender, receiver] = ui::RenderChannel::make();
  feed_bytes(bytes, mode, sender);
  sender.reset();
  std::vector<ui::RenderInput> got;
  while (auto input = receiver.recv()) got.push_back(std::move(*input));
  return got;
}

TEST(CargoChild, PipeCopyLinesAndPieces) {
  using Kind = ui::RenderInput::Kind;
  struct Case {
    std::string bytes;
    session::PipeMode mode;
    std::vector<std::string> want;
  };
  // Pieces mode breaks at a lone carriage return as well as at a newline, so "first\rsecond\r\n"
  // also yields an empty third piece. In Lines mode the trailing newline adds no empty entry. The
  // last case expects the byte 0xFF to come out as EF BF BD, the UTF-8 form of U+FFFD.
  const Case cases[] = {
      {"first\rsecond\r\n", session::PipeMode::Pieces, {"first", "second", ""}},
      {"a\n\nb", session::PipeMode::Pieces, {"a", "", "b"}},
      {"text\r\r\n\r\n\nlast", session::PipeMode::Lines, {"text", "", "last"}},
      {"bad \xff byte\n", session::PipeMode::Lines, {"bad \xEF\xBF\xBD byte"}},
  };
  for (const auto& c : cases) {
    auto got = pieces_of(c.bytes, c.mode);
    std::vector<std::string> texts;
    for (const auto& input : got) {
      // Each input's kind depends only on the mode: Lines mode yields standard-output lines and
      // Pieces mode yields standard-error pieces.
      EXPECT_EQ(input.kind, c.mode == session::PipeMode::Lines ? Kind::StdoutLine : Kind::StderrPiece);
      texts.push_back(input.text);
    }
    EXPECT_EQ(texts, c.want) << c.bytes;
  }
}

// cargo_command takes the program from engine_program and the directory from working_dir, and
// drops the leading "+sys" from the arguments. In the environment, extra_env wins over env_set
// (B=2, not 1). env_remove strips A and also REMOVED_LATER, which came from the engine's own env.
// ZELKO_SESSION_ID takes context.session_id even though env_set says "wrong" and env_remove lists
// it.
TEST(CargoChild, CommandEnvironment) {
  engine::Engine engine;
  engine.engine_program = "/bin/true";
  engine.env = {{"ENGINE", "e"}, {"REMOVED_LATER", "x"}};
  std::vector<std::string> args{"+sys", "build", "-q"};
  auto invocation = resolve::scan_cargo_args(args);
  session::CargoCommandContext context;
  context.engine = &engine;
  context.invocation = &invocation;
  context.working_dir = "/tmp";
  context.env_set = {{"A", "1"}, {"B", "1"}, {"ZELKO_SESSION_ID", "wrong"}};
  context.extra_env = {{"B", "2"}};
  context.env_remove = {"REMOVED_LATER", "A", "ZELKO_SESSION_ID"};
  context.session_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto command = session::cargo_command(context, args);
  EXPECT_EQ(command.program, "/bin/true");
  EXPECT_EQ(command.args, (std::vector<std::string>{"build", "-q"}));
  EXPECT_EQ(command.cwd, fs::path("/tmp"));
  auto env = platform::child_environment(command);
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("ENGINE=e"));
  EXPECT_TRUE(has("B=2"));
  EXPECT_TRUE(has("ZELKO_SESSION_ID=01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
    // The exec guard entry must carry the session id between two colons.
    return e.starts_with("ZELKO_EXEC_GUARD=") && e.find(":01ARZ3NDEKTSV4RRFFQ69G5FAV:") != std::string::npos;
  }));
  EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("A="); }));
  EXPECT_FALSE(
      std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("REMOVED_LATER="); }));
  // The message joins the Cargo path with the error code's system text.
  EXPECT_EQ(session::cannot_execute_cargo("/x/cargo", std::make_error_code(std::errc::no_such_file_or_directory)),
            "could not execute Cargo /x/cargo: No such file or directory");
}

TEST(CargoChild, SummaryKindFromTheCommandWord) {
  // Kind 1 covers c, check and clippy, and kind 2 covers d, doc and rustdoc. Any other word gives
  // 0, including the empty word and "Check", so matching is case-sensitive.
  const std::pair<std::string, int> cases[] = {{"c", 1},       {"check", 1}, {"clippy", 1}, {"d", 2},    {"doc", 2},
                                               {"rustdoc", 2}, {"build", 0}, {"", 0},       {"Check", 0}};
  for (const auto& [word, kind] : cases) EXPECT_EQ(ui::summary_kind(word), kind) << word;
}

// Holds what run_with_threads hands back: the render slot that spawn_output_threads fills when it
// starts a renderer, the exit status, and the receiving end of the message collector.
struct Started {
  std::optional<ui::RenderThreads> slot;
  platform::ExitStatus status;
  session::MessageChannel::Receiver collected;
};

// Runs the command through spawn_and_wait with the output-thread action.
// Callers that render set NO_COLOR for the whole test: the renderer thread
// reads it when it starts.
Started run_with_threads(platform::Command command, session::OutputThreadContext context) {
  auto [sender, receiver] = session::MessageChannel::make();
  Started started{std::nullopt, {}, std::move(receiver)};
  context.render_slot = &started.slot;
  context.collector = sender;
  // The output threads start inside the callback that receives the spawned child. The status is
  // copied only when present, so a failed spawn leaves a default-constructed status after the
  // failed EXPECT.
  auto status =
      proc::spawn_and_wait(command, [&](platform::Child& child) { session::spawn_output_threads(context, child); });
  EXPECT_TRUE(status);
  if (status) started.status = *status;
  return started;
}

// Builds three clean crates with both streams piped in Render mode and checks the renderer's
// single summary line on standard error.
TEST(CargoChild, RendersARealBuild) {
  ScopedEnv no_colour("NO_COLOR", "1");
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  auto command = cargo_in(dir.path(), rendered_args({"build"}));
  command.out.kind = platform::Stdio::Pipe;
  command.err.kind = platform::Stdio::Pipe;
  session::OutputThreadContext context;
  context.output_mode = resolve::OutputMode::Render;
  context.subcommand = "build";
  Started started = run_with_threads(command, std::move(context));
  ASSERT_EQ(started.status.code, 0);
  ASSERT_TRUE(started.slot);
  // One copy thread is expected for each of the two piped streams.
  EXPECT_EQ(started.slot->copies.size(), 2u);

  fs::path err = dir / "stderr";
  ui::RendererResult result;
  {
    Redirect to_file(STDERR_FILENO, err);
    result = ui::join_renderer(std::move(*started.slot), finished(0));
  }
  EXPECT_EQ(read_text(err), "OK   Built: 3 compiled [1.02s]\n");
  EXPECT_EQ(result.units, 3u);
  EXPECT_EQ(result.messages.size(), 4u);  // three artifacts and the end of the build
  bool out_seen = false, err_seen = false;
  // Sets out_seen or err_seen from each kept entry's err flag, so both streams must have
  // contributed kept output.
  for (const auto& kept : result.kept) (kept.err ? err_seen : out_seen) = true;
  EXPECT_TRUE(out_seen && err_seen);
}

// RenderText with only standard error piped still starts a renderer, with a single copy thread,
// and prints the lockfile summary instead of a build count.
TEST(CargoChild, CommandVariantOnStandardErrorOnly) {
  ScopedEnv no_colour("NO_COLOR", "1");
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  auto command = cargo_in(dir.path(), rendered_args({"generate-lockfile"}, false));
  command.err.kind = platform::Stdio::Pipe;
  session::OutputThreadContext context;
  context.output_mode = resolve::OutputMode::RenderText;
  context.subcommand = "generate-lockfile";
  Started started = run_with_threads(command, std::move(context));
  ASSERT_TRUE(started.slot);
  EXPECT_EQ(started.slot->copies.size(), 1u);
  fs::path err = dir / "stderr";
  {
    Redirect to_file(STDERR_FILENO, err);
    ui::join_renderer(std::move(*started.slot), finished(started.status.code));
  }
  EXPECT_EQ(read_text(err), "OK   Lockfile up to date [1.02s]\n");
}

// Standard error here goes to the null device, so neither RenderText nor Render mode fills the
// render slot.
TEST(CargoChild, NothingStartsWithoutThePipesItNeeds) {
  platform::Command only_stdout("sh", {"-c", "echo x"});
  only_stdout.out.kind = platform::Stdio::Pipe;
  only_stdout.err.kind = platform::Stdio::Null;
  session::OutputThreadContext stderr_only;
  stderr_only.output_mode = resolve::OutputMode::RenderText;
  EXPECT_FALSE(run_with_threads(only_stdout, std::move(stderr_only)).slot);
  session::OutputThreadContext render;
  render.output_mode = resolve::OutputMode::Render;
  EXPECT_FALSE(run_with_threads(only_stdout, std::move(render)).slot);
}

// Observing Cargo's JSON: every byte passes through unchanged, also an
// overlong line and bytes that are not UTF-8; only parsing drops those.
TEST(CargoChild, ObservedOutputPassesThrough) {
  TempDir dir;
  // The script writes five things: a valid message, a 9 MiB run of x bytes with a message on the
  // same line, a line starting with byte 0xFF, a build-script-executed message, and a final
  // message with no newline. Only the first and fourth come back as parsed messages.
  std::string script =
      "import sys\n"
      "o = sys.stdout.buffer\n"
      "o.write(b'{\"reason\":\"build-finished\",\"success\":true}\\n')\n"
      "o.write(b'x' * (9 * 1024 * 1024) + b'{\"reason\":\"build-finished\",\"success\":false}\\n')\n"
      "o.write(b'\\xff not text\\n')\n"
      "o.write(b'{\"reason\":\"build-script-executed\",\"package_id\":\"p\"}\\n')\n"
      "o.write(b'{\"reason\":\"build-finished\",\"success\":null}')\n";
  std::ofstream(dir / "emit.py") << script;
  platform::Command command("python3", {(dir / "emit.py").string()});
  command.out.kind = platform::Stdio::Pipe;
  session::OutputThreadContext context;
  context.output_mode = resolve::OutputMode::Render;
  // With renders off, the output is only observed: no render slot is filled and the child's
  // standard output reaches this process's redirected standard output.
  context.renders = false;
  fs::path out = dir / "stdout";
  std::optional<std::vector<session::CargoMessage>> messages;
  {
    Redirect to_file(STDOUT_FILENO, out);
    Started started = run_with_threads(command, std::move(context));
    EXPECT_FALSE(started.slot);
    // Waits at most five seconds for the collector to deliver the parsed messages.
    messages = started.collected.recv_for(std::chrono::seconds(5));
  }
  // Running the same script without the session gives the reference bytes, so any change made in
  // passing shows up as a difference.
  auto plain = run(platform::Command("python3", {(dir / "emit.py").string()}));
  EXPECT_EQ(read_text(out), plain.out);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].json, R"({"reason":"build-finished","success":true})");
  EXPECT_EQ((*messages)[1].reason(), "build-script-executed");
}

// A build script leaves a grandchild that holds Cargo's standard output and
// error open for 30 s: the session goes on while it still runs.
TEST(CargoChild, GrandchildHoldingThePipesDoesNotHoldTheSession) {
  ScopedEnv no_colour("NO_COLOR", "1");
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  const fs::path pid_file = dir / "grandchild.pid";
  // The helper crate's build script starts a shell that records its own pid, then execs sleep 30
  // with output and errors reopened onto Cargo's descriptors through /proc/<parent>/fd. The script
  // polls until the pid file is non-empty, so the grandchild already holds Cargo's pipes when the
  // build script exits.
  write_files(dir.path(),
              {{"helper/build.rs",
                "use std::process::{Command, Stdio};\n"
                "fn main() {\n"
                "    let cargo = std::os::unix::process::parent_id();\n"
                "    let script = format!(\"echo $$ > '" +
                    pid_file.string() +
                    "'; exec sleep 30 "
                    "> /proc/{0}/fd/1 2> /proc/{0}/fd/2\", cargo);\n"
                    "    Command::new(\"sh\").arg(\"-c\").arg(script).stdin(Stdio::null()).stdout(Stdio::null())\n"
                    "        .stderr(Stdio::null()).spawn().unwrap();\n"
                    "    while std::fs::metadata(\"" +
                    pid_file.string() +
                    "\").map(|m| m.len() == 0).unwrap_or(true) {\n"
                    "        std::thread::sleep(std::time::Duration::from_millis(10));\n"
                    "    }\n"
                    "}\n"}});
  auto command = cargo_in(dir.path(), rendered_args({"build"}));
  command.out.kind = platform::Stdio::Pipe;
  command.err.kind = platform::Stdio::Pipe;
  session::OutputThreadContext context;
  context.output_mode = resolve::OutputMode::Render;
  Started started = run_with_threads(command, std::move(context));
  ASSERT_EQ(started.status.code, 0);
  ASSERT_TRUE(started.slot);
  fs::path err = dir / "stderr";
  ui::RendererResult result;
  {
    Redirect to_file(STDERR_FILENO, err);
    result = ui::join_renderer(std::move(*started.slot), finished(0));
  }
  // A zero pid means the file was missing or unreadable, so the grandchild was never observed.
  std::uint32_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_NE(grandchild, 0u);
  // Still holding the pipes when the session has its result.
  EXPECT_TRUE(proc::is_process_alive(grandchild));
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  // Adding the build script raises the compiled count from three to four.
  EXPECT_EQ(read_text(err), "OK   Built: 4 compiled [1.02s]\n");
  EXPECT_EQ(result.units, 4u);
}

// Builds the render threads by hand around a writer that throws on every write, and sends one
// non-JSON line. The result must record only the failure, keep no output or messages, and leave
// standard error empty.
TEST(CargoChild, RendererFailureKeepsCargosResult) {
  auto [sender, receiver] = ui::RenderChannel::make();
  ui::RenderThreads threads;
  ui::RendererParams params;
  params.write = [](std::string_view) { throw std::runtime_error("broken"); };
  // The slot is shared between run_renderer's thread and the RenderThreads passed to
  // join_renderer.
  threads.slot = std::make_shared<ui::RenderThreads::Slot>();
  auto renderer = session::run_renderer(std::move(receiver), std::move(params), threads.slot);
  ASSERT_TRUE(renderer);
  threads.renderer = std::move(*renderer);
  // The line is sent before the sender is moved into the threads, which join_renderer then
  // receives.
  sender.send({ui::RenderInput::Kind::StdoutLine, "not json", {}});
  threads.sender = std::move(sender);
  TempDir dir;
  ui::RendererResult result;
  {
    Redirect to_file(STDERR_FILENO, dir / "stderr");
    result = ui::join_renderer(std::move(threads), finished(0));
  }
  // The session prints the FAIL line; the renderer's thread printed nothing.
  EXPECT_EQ(read_text(dir / "stderr"), "");
  EXPECT_TRUE(result.renderer_failed);
  EXPECT_TRUE(result.kept.empty());
  EXPECT_TRUE(result.messages.empty());
  EXPECT_FALSE(result.warnings_line);
  EXPECT_EQ(result.units, 0u);
}

}  // namespace
