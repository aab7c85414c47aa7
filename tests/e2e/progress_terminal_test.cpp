// Progress lines on a real terminal: this test binary, started again under
// `script` (a pseudo-terminal) with ZELKO_TEST_PROGRESS_DRIVER set, plays an
// installer that reports to an InstallProgress, and the test reads what
// reached the terminal.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exe.hpp"
#include "support.hpp"
#include "ui/ui.hpp"

namespace {

using namespace testing_support;

constexpr std::uint64_t kMiB = 1024 * 1024;

int play_installer(std::string_view scenario) {
  if (scenario == "idle") {
    // An installer with nothing to do reports nothing.
    ui::install_progress_done(ui::install_progress_new("stable"), "stable", "stable");
  } else if (scenario == "example") {
    ui::InstallProgress progress = ui::install_progress_new("stable");
    progress.progress(9, 19, 242'640'487, "rust-std");
    // Dropped without an end: the line is erased.
  } else if (scenario == "install") {
    // Four archives whose downloads report every millisecond.
    auto started = std::chrono::steady_clock::now();
    ui::InstallProgress progress = ui::install_progress_new("stable");
    progress.progress(0, 4, 0, "");
    constexpr int kReports = 400;
    for (int i = 1; i <= kReports; ++i) {
      progress.progress(static_cast<std::uint64_t>(i * 4 / (kReports + 1)), 4, static_cast<std::uint64_t>(i) * kMiB,
                        "rust-std");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    progress.progress(4, 4, 401 * kMiB, "cargo");
    ui::install_progress_done(std::move(progress), "stable", "stable");
    auto elapsed = std::chrono::steady_clock::now() - started;
    std::ofstream(std::getenv("ZELKO_TEST_PROGRESS_ELAPSED"))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  } else {
    return 3;
  }
  ui::write_locked(ui::StdStream::Err, "end\n");
  return 0;
}

// Runs before the tests when the binary was started as the driver.
const bool kPlayedInstaller = [] {
  const char* scenario = std::getenv("ZELKO_TEST_PROGRESS_DRIVER");
  if (scenario) std::exit(play_installer(scenario));
  return false;
}();

struct Terminal {
  std::string output;
  std::uint64_t elapsed_ms = 0;
};

// The driver's terminal output under a pseudo-terminal, with `COLUMNS` set
// or unset and the terminal given a width or none (a fresh one has none).
Terminal on_terminal(const std::string& scenario, std::optional<std::string> columns, bool colour,
                     std::optional<int> terminal_columns = std::nullopt) {
  TempDir dir;
  fs::path elapsed_file = dir / "elapsed";
  auto self = platform::current_exe();
  EXPECT_TRUE(self);
  // `COLUMNS` is set last: the shell `script` starts sets it itself after `stty`.
  std::string driver =
      "exec env " + (columns ? "COLUMNS=" + *columns : std::string("-u COLUMNS")) + " '" + self->string() + "'";
  if (terminal_columns) driver = "stty cols " + std::to_string(*terminal_columns) + " rows 24 && " + driver;
  platform::Command command("script", {"-qec", driver, "/dev/null"});
  command.set_env("ZELKO_TEST_PROGRESS_DRIVER", scenario);
  command.set_env("ZELKO_TEST_PROGRESS_ELAPSED", elapsed_file.string());
  command.remove_env("CARGO_TERM_COLOR");
  if (colour)
    command.remove_env("NO_COLOR");
  else
    command.set_env("NO_COLOR", "1");
  auto r = run(command);
  EXPECT_EQ(r.code, 0) << r.err;
  Terminal terminal{r.out, 0};
  std::ifstream(elapsed_file) >> terminal.elapsed_ms;
  return terminal;
}

std::vector<std::string> drawn_lines(const std::string& output) {
  // Each draw is an erase followed by the line; colour codes are not text.
  std::string plain = std::regex_replace(output, std::regex("\x1b\\[[0-9;]*m"), "");
  std::vector<std::string> lines;
  const std::string erase = "\r\x1b[2K";
  for (std::size_t at = plain.find(erase); at != std::string::npos;) {
    std::size_t start = at + erase.size();
    std::size_t next = plain.find_first_of("\r\n", start);
    std::string line = plain.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (!line.empty() && line.starts_with("     ")) lines.push_back(line);
    at = plain.find(erase, start);
  }
  return lines;
}

TEST(ProgressTerminal, NothingIsDrawnWithoutWork) {
  auto terminal = on_terminal("idle", "40", true);
  EXPECT_EQ(terminal.output, "end\r\n");
}

TEST(ProgressTerminal, InstallLineAsDrawn) {
  auto terminal = on_terminal("example", "200", false);
  EXPECT_EQ(terminal.output,
            "\r\x1b[2K     Installing Rust stable [=========>          ] 9/19, 231.4 MiB, rust-std\r\x1b[2Kend\r\n");
}

TEST(ProgressTerminal, WidthFromColumnsThenTheTerminalThen100) {
  const std::string line = "     Installing Rust stable [=========>          ] 9/19, 231.4 MiB, rust-std";
  struct Case {
    std::optional<std::string> columns;
    std::optional<int> terminal_columns;
    std::string drawn;
  } cases[] = {
      {std::nullopt, 60, line.substr(0, 56) + "..."},  // the terminal's own width
      {std::nullopt, std::nullopt, line},              // a terminal that knows no width: 100
      {"200", 60, line},                               // COLUMNS first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns.value_or("unset") + ", terminal " + std::to_string(c.terminal_columns.value_or(0)));
    auto terminal = on_terminal("example", c.columns, false, c.terminal_columns);
    EXPECT_EQ(terminal.output, "\r\x1b[2K" + c.drawn + "\r\x1b[2Kend\r\n");
  }
}

TEST(ProgressTerminal, CutToTheWidthAndRedrawnAtMostEvery80Ms) {
  auto terminal = on_terminal("install", "40", true);
  auto lines = drawn_lines(terminal.output);
  ASSERT_GE(lines.size(), 2u) << terminal.output;
  for (const auto& line : lines) {
    EXPECT_EQ(line.size(), 39u) << line;
    EXPECT_TRUE(line.ends_with("...")) << line;
    EXPECT_TRUE(line.starts_with("     Installing Rust stable [")) << line;
  }
  // The first report draws at once, the last finished archive is forced,
  // and between them at most one draw per 80 ms.
  EXPECT_LE(lines.size(), 2 + terminal.elapsed_ms / 80) << terminal.elapsed_ms << " ms";
  EXPECT_GT(terminal.elapsed_ms, 0u);
  EXPECT_NE(terminal.output.find("Rust stable ready (stable) ["), std::string::npos) << terminal.output;
  EXPECT_TRUE(terminal.output.ends_with("end\r\n"));
}

}  // namespace
