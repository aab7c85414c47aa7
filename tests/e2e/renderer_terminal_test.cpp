// The renderer on a real terminal: this test binary, started again under
// `script` (a pseudo-terminal) with ZELKO_TEST_RENDER_DRIVER set, runs real
// Cargo in a workspace through the session's output threads, and the test
// reads what reached the terminal.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cargo_fixture.hpp"
#include "platform/exe.hpp"
#include "proc.hpp"
#include "session/cargo_child.hpp"
#include "ui/ui.hpp"

namespace {

using namespace testing_support;

// Splits on whitespace, so "build --keep-going" becomes two arguments; no single argument can hold
// a space.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Cargo in the workspace, rendered as a session renders it: the build
// variant over both pipes, or the command variant over standard error.
int drive(const fs::path& root) {
  auto args = words_of(std::getenv("ZELKO_TEST_RENDER_ARGS"));
  // The mere presence of the variable selects the command variant; its value is ignored.
  const bool command_variant = std::getenv("ZELKO_TEST_RENDER_COMMAND") != nullptr;
  auto command = cargo_in(root, rendered_args(args, !command_variant));
  // Standard error is always piped, but standard output only in the build variant, matching the
  // two session modes.
  command.err.kind = platform::Stdio::Pipe;
  if (!command_variant) command.out.kind = platform::Stdio::Pipe;
  std::optional<ui::RenderThreads> slot;
  auto [collector, collected] = session::MessageChannel::make();
  session::OutputThreadContext context;
  context.output_mode = command_variant ? resolve::OutputMode::RenderText : resolve::OutputMode::Render;
  context.subcommand = args.front();
  context.render_slot = &slot;
  context.collector = collector;
  auto started = std::chrono::steady_clock::now();
  // The callback receives the started child, so the output threads read its pipes while
  // spawn_and_wait waits for it to exit.
  auto status =
      proc::spawn_and_wait(command, [&](platform::Child& child) { session::spawn_output_threads(context, child); });
  // Exit code 3 means either the child could not be run or no renderer was put into the slot.
  if (!status || !slot) return 3;
  ui::FinishInfo finish;
  finish.exit_code = status->code;
  auto elapsed = std::chrono::steady_clock::now() - started;
  finish.elapsed_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Passes the exit code and elapsed time to the renderer, which draws the closing line the tests
  // match.
  ui::join_renderer(std::move(*slot), finish);
  // The parent reads this file to bound how many status lines may have been drawn.
  std::ofstream(std::getenv("ZELKO_TEST_RENDER_ELAPSED"))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Written after the closing line, so the test patterns can anchor on "end" as the final text.
  ui::write_locked(ui::StdStream::Err, "end\n");
  return 0;
}

// Runs before the tests when the binary was started as the driver.
const bool kDrove = [] {
  // A namespace-scope initializer, so it runs before any test. In the driver process it exits with
  // drive's code, and no test runs there.
  const char* root = std::getenv("ZELKO_TEST_RENDER_DRIVER");
  if (root) std::exit(drive(root));
  return false;
}();

struct Screen {
  std::string output;
  std::uint64_t elapsed_ms = 0;
};

platform::Command driver(const fs::path& root, const std::string& args, bool command_variant, bool colour) {
  auto self = platform::current_exe();
  EXPECT_TRUE(self);
  platform::Command command(self->string());
  command.set_env("ZELKO_TEST_RENDER_DRIVER", root.string());
  command.set_env("ZELKO_TEST_RENDER_ARGS", args);
  command.set_env("ZELKO_TEST_RENDER_ELAPSED", (root / "elapsed").string());
  if (command_variant) command.set_env("ZELKO_TEST_RENDER_COMMAND", "1");
  // Removed so colour depends only on NO_COLOR and on whether the output is a terminal.
  command.remove_env("CARGO_TERM_COLOR");
  if (colour)
    command.remove_env("NO_COLOR");
  else
    command.set_env("NO_COLOR", "1");
  return command;
}

Screen elapsed_of(const fs::path& root, std::string output) {
  Screen screen{std::move(output), 0};
  // If the file is missing or unreadable, elapsed_ms stays 0.
  std::ifstream(root / "elapsed") >> screen.elapsed_ms;
  return screen;
}

// What reached a pseudo-terminal 60 columns wide.
Screen on_terminal(const fs::path& root, const std::string& args, bool command_variant = false, bool colour = false) {
  auto inner = driver(root, args, command_variant, colour);
  // `script` gives the inner run a pseudo-terminal and writes its typescript to /dev/null. The
  // terminal turns each "\n" into "\r\n", which is why the patterns expect "\r\n".
  platform::Command command("script", {"-qec", "exec env COLUMNS=60 '" + inner.program + "'", "/dev/null"});
  // The driver variables have to reach the inner program through `script`, so the whole
  // environment is copied across.
  command.env = inner.env;
  auto r = run(command);
  EXPECT_EQ(r.code, 0) << r.err;
  return elapsed_of(root, r.out);
}

// A carriage return followed by erase-entire-line, which starts every in-place redraw.
const std::string kErase = "\r\x1b[2K";

// The transient lines drawn, colour codes removed.
std::vector<std::string> drawn_lines(const std::string& output) {
  std::string plain = std::regex_replace(output, std::regex("\x1b\\[[0-9;]*m"), "");
  std::vector<std::string> lines;
  // Each erase starts a drawn line that runs up to the next "\r" or "\n". Only lines indented by
  // five spaces are kept, so "OK   Built..." closing lines are left out.
  for (std::size_t at = plain.find(kErase); at != std::string::npos;) {
    std::size_t start = at + kErase.size();
    std::size_t next = plain.find_first_of("\r\n", start);
    std::string line = plain.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (line.starts_with("     ")) lines.push_back(line);
    at = plain.find(kErase, start);
  }
  return lines;
}

TEST(RendererTerminal, OneStatusLineThenTheClosingLine) {
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  auto screen = on_terminal(dir.path(), "build");
  auto lines = drawn_lines(screen.output);
  ASSERT_FALSE(lines.empty()) << screen.output;
  for (const auto& line : lines) {
    // A line of at most 59 characters fits in 60 columns without wrapping onto a second row.
    EXPECT_LE(line.size(), 59u) << line;
    // Cargo waits its turn while another test's Cargo holds the package cache.
    EXPECT_TRUE(line.starts_with("     Building") || line.starts_with("     Waiting for the lock")) << line;
  }
  // Allows at most one redraw per 80 ms plus the first draw. For example, 400 ms permits 6 lines.
  EXPECT_LE(lines.size(), 1 + screen.elapsed_ms / 80) << screen.elapsed_ms << " ms";
  // One line redrawn in place: nothing scrolls before the closing line, which
  // replaces the status line.
  std::smatch closing;
  ASSERT_TRUE(std::regex_search(screen.output, closing,
                                std::regex("\r\x1b\\[2KOK   Built: 3 compiled \\[[0-9.]+m?s\\]\r\nend\r\n$")))
      << screen.output;
  // No newline may appear before the closing line, which shows the status line was only ever
  // redrawn in place.
  EXPECT_EQ(screen.output.substr(0, static_cast<std::size_t>(closing.position())).find('\n'), std::string::npos);

  // A second build with nothing changed has to report its units as fresh.
  auto rerun = on_terminal(dir.path(), "build");
  EXPECT_TRUE(
      std::regex_search(rerun.output, std::regex("\r\x1b\\[2KOK   Built: 3 fresh \\[[0-9.]+m?s\\]\r\nend\r\n$")))
      << rerun.output;
}

TEST(RendererTerminal, StatusLineIsDimWithColour) {
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  auto screen = on_terminal(dir.path(), "check", false, true);
  // With colour on, the status text follows the erase inside a dim attribute.
  EXPECT_NE(screen.output.find(kErase + "\x1b[2m     Building"), std::string::npos) << screen.output;
  EXPECT_TRUE(std::regex_search(
      screen.output, std::regex("\x1b\\[1;32mOK  \x1b\\[0m Checked: 3 compiled \\[[0-9.]+m?s\\]\r\nend\r\n$")))
      << screen.output;
}

TEST(RendererTerminal, ErrorsUnderTheirCrateAndWarningsCounted) {
  TempDir errors;
  write_files(errors.path(), errors_in_two_crates());
  // --keep-going lets both crates report errors. Their order varies, so the pattern accepts either
  // order and either first location.
  auto failed = on_terminal(errors.path(), "build --keep-going");
  EXPECT_NE(failed.output.find("--- demo\r\n"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("--- util (bin)\r\n"), std::string::npos) << failed.output;
  EXPECT_TRUE(std::regex_search(
      failed.output, std::regex("FAIL Build: 3 errors in (demo and util \\(bin\\)|util \\(bin\\) and demo), "
                                "first at (demo/src/lib.rs:3:9|util/src/main.rs:2:17) \\[[0-9.]+m?s\\]\r\nend\r\n$")))
      << failed.output;

  TempDir warnings;
  write_files(warnings.path(), warnings_only());
  auto warned = on_terminal(warnings.path(), "build");
  EXPECT_TRUE(std::regex_search(
      warned.output,
      std::regex("OK   Built: 3 compiled \\[[0-9.]+m?s\\]\r\nWARN 4 warnings in demo and util: dead_code "
                 "x3, unused_imports x1; `zelko warnings` shows them\r\nend\r\n$")))
      << warned.output;
}

TEST(RendererTerminal, CommandVariantRows) {
  TempDir dir;
  write_files(dir.path(), {{"alpha/Cargo.toml", lib_manifest("alpha")},
                           {"alpha/src/lib.rs", ""},
                           {"app/Cargo.toml", lib_manifest("app", "alpha = { path = \"../alpha\" }\n")},
                           {"app/src/main.rs", "fn main() {}\n"}});
  // The lockfile pins alpha at 0.1.0; the bump to 0.2.0 and the "0.2" requirement then force
  // `update` to change it.
  ASSERT_EQ(run_cargo(dir / "app", {"generate-lockfile"}).code, 0);
  std::string manifest = lib_manifest("alpha");
  manifest.replace(manifest.find("0.1.0"), 5, "0.2.0");
  write_files(dir.path(),
              {{"alpha/Cargo.toml", manifest},
               {"app/Cargo.toml", lib_manifest("app", "alpha = { path = \"../alpha\", version = \"0.2\" }\n")}});
  auto screen = on_terminal(dir / "app", "update", true);
  EXPECT_TRUE(
      std::regex_search(screen.output, std::regex("     updated    alpha                    0.1.0 -> 0.2.0\r\n"
                                                  "OK   Lockfile updated: 1 updated \\[[0-9.]+m?s\\]\r\nend\r\n$")))
      << screen.output;
}

TEST(RendererTerminal, PlainLinesWhenNotATerminal) {
  TempDir dir;
  write_files(dir.path(), warnings_only());
  // Run without `script`, the error stream is a pipe. There are no erase codes, lines end in plain
  // "\n", and regex_match requires the whole output to match.
  auto r = run(driver(dir.path(), "build", false, false));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("warning: util@0.1.0: hello from the build script\n"
                                                 "OK   Built: 3 compiled \\[[0-9.]+m?s\\]\n"
                                                 "WARN 4 warnings in demo and util: dead_code x3, unused_imports x1; "
                                                 "`zelko warnings` shows them\nend\n")))
      << r.err;
}

}  // namespace
