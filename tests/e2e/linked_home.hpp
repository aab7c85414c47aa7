/*
 * Gives each end-to-end test its own temporary program home and work directory, and runs the
 * program against them. Home::command builds every process the same way: it sets ZELKO_HOME to the
 * home, appends the env list in order, sets the working directory and passes the result through
 * without_outside_zelko_env. linked_sys_home creates the ws directory, then links the machine's
 * rustup stable toolchain as `sys` and makes it the default, so later builds in that home use it.
 * The terminal helpers wrap the same command in `script` so the program runs under a
 * pseudo-terminal.
 */
#pragma once
// A temporary program home with the machine's stable toolchain linked as
// `sys` and made the default, and a work directory for workspaces.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rustup_stable.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "util/paths.hpp"

namespace testing_support {

struct Home {
  TempDir home;
  TempDir work;
  // ws is built from the canonical form of work where one is available; managed_dir derives the
  // build directory's name from this same path.
  fs::path ws = util::canonical_or_given(work.path()) / "ws";
  // Tests may append to this list, and every command receives the entries in order after
  // ZELKO_HOME.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"RUSTUP_TOOLCHAIN", std::nullopt},
                                                                         {"CARGO_TARGET_DIR", std::nullopt},
                                                                         {"CARGO_BUILD_TARGET_DIR", std::nullopt},
                                                                         {"CARGO_NET_OFFLINE", "true"},
                                                                         {"NO_COLOR", "1"}};

  platform::Command command(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) const {
    platform::Command command(program.string(), std::move(args));
    command.set_env("ZELKO_HOME", home.path().string());
    for (const auto& [name, value] : env) command.env.emplace_back(name, value);
    command.cwd = cwd;
    return without_outside_zelko_env(command);
  }
  RunResult zelko(std::vector<std::string> args, std::optional<fs::path> cwd = {}) const {
    // Runs in ws unless another directory is given.
    return run(command(zelko_exe(), std::move(args), cwd.value_or(ws)));
  }
  RunResult tool(const std::string& name, std::vector<std::string> args) const {
    // Runs a program from the home's bin directory, always in ws.
    return run(command(home / "bin" / name, std::move(args), ws));
  }
  fs::path managed_dir() const { return home / "cache/builds" / ("ws-" + store::workspace_id(ws)); }
  std::size_t memo_count() const {
    std::error_code ec;
    fs::path dir = home / "cache/memo/roots";
    if (!fs::is_directory(dir)) return 0;
    // Counts the entries under memo/roots; a missing directory counts as zero.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

// The program under a pseudo-terminal 80 columns wide (so that it renders),
// standard output and error both on it.
inline platform::Command terminal_command(const Home& h, const fs::path& program, const std::vector<std::string>& args,
                                          const fs::path& cwd,
                                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // exec hands the shell's place to the program, and script's -e returns the program's exit
  // status; /dev/null discards the typescript.
  std::string line = "exec env COLUMNS=80 '" + program.string() + "'";
  for (const auto& arg : args) line += " '" + arg + "'";
  platform::Command command = h.command("script", {"-qec", line, "/dev/null"}, cwd);
  // Extra variables are set on the script process on top of the Home's environment.
  for (const auto& [name, value] : extra) command.set_env(name, value);
  return command;
}

inline RunResult on_terminal(const Home& h, const fs::path& program, const std::vector<std::string>& args,
                             const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  return run(terminal_command(h, program, args, cwd, extra));
}

// Nothing when the machine has no rustup stable toolchain.
inline std::unique_ptr<Home> linked_sys_home() {
  auto stable = rustup_stable();
  // A null result tells callers to skip.
  if (!stable) return nullptr;
  auto home = std::make_unique<Home>();
  fs::create_directories(home->ws);
  // EXPECT rather than ASSERT: a failed link is recorded, but the home is still returned.
  EXPECT_EQ(home->zelko({"toolchain", "link", "sys", stable->string()}).code, 0);
  EXPECT_EQ(home->zelko({"toolchain", "default", "sys"}).code, 0);
  return home;
}

}  // namespace testing_support
