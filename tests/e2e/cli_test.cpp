// The `zelko` main: help, version, the hidden argument and the role by file name.

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;

RunResult zelko(const fs::path& exe, std::vector<std::string> args, const fs::path& home) {
  platform::Command command(exe.string(), std::move(args));
  command.set_env("ZELKO_HOME", home.string());
  return run(command);
}

std::string golden_help() {
  return platform::read_file(source_dir() / "tests/e2e/golden/help.txt").value_or("(no golden help file)");
}

TEST(Cli, HelpWordsPrintTheHelpByteForByte) {
  TempDir home;
  std::vector<std::vector<std::string>> forms = {
      {}, {""}, {"-h"}, {"help"}, {"--help"}, {"__zelko"}, {"help", "toolchain"}};
  for (const auto& args : forms) {
    auto r = zelko(zelko_exe(), args, home.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, golden_help()) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, VersionWordsPrintOnlyTheVersionLine) {
  TempDir home;
  for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"version"}, {"--version", "extra"}}) {
    auto r = zelko(zelko_exe(), args, home.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "zelko 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, NoopRunnerExitsQuietly) {
  TempDir home;
  auto r = zelko(zelko_exe(), {"__zelko", "__zelko-noop-runner", "a", "b"}, home.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(Cli, HandlerErrorIsOneFailLineAndStatusTwo) {
  TempDir home;
  // `cache` takes an action word; none given is an error of its handler.
  auto r = zelko(zelko_exe(), {"cache"}, home.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.err.rfind("FAIL ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Cli, RoleFollowsTheLowerCasedFileStem) {
  TempDir home, bin;
  // Names that are Cargo or a toolchain tool take that role and never print
  // zelko's own version; any other name is the zelko command.
  struct Case {
    const char* name;
    bool zelko_command;
  } cases[] = {{"zelko", true},      {"zelko-dev", true}, {"Zelko.bin", true},         {"CARGO", false},
               {"Cargo.EXE", false}, {"rustc", false},    {"cargo-clippy.exe", false}, {"rust-analyzer", false}};
  for (const auto& c : cases) {
    auto link = bin / c.name;
    fs::create_symlink(zelko_exe(), link);
    auto r = zelko(link, {"--version"}, home.path());
    EXPECT_EQ(r.out == "zelko 0.1.0\n", c.zelko_command) << c.name;
    // The hidden first argument forces command mode whatever the name.
    auto forced = zelko(link, {"__zelko", "--version"}, home.path());
    EXPECT_EQ(forced.out, "zelko 0.1.0\n") << c.name;
    EXPECT_EQ(forced.code, 0) << c.name;
  }
}

TEST(Cli, CommandWordsAreCaseSensitive) {
  TempDir home;
  // "Help" is not the help word: it goes to Cargo.
  auto r = zelko(zelko_exe(), {"Help"}, home.path());
  EXPECT_NE(r.out, golden_help());
}

TEST(Cli, OutputIntoAClosedPipeEndsWithTheUsualStatus) {
  // `zelko … | head -c0`: the reader is gone before the first write.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"toolchain", "bogus"}, 2},  // a FAIL line
      {{"toolchain", "list"}, 0},
      {{"help"}, 0},
      {{"toolchain", "default", "nightly-2024-01-01"}, 0},  // an OK line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir home;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    platform::Command command(zelko_exe().string(), c.args);
    without_outside_zelko_env(command);
    command.set_env("ZELKO_HOME", home.path().string());
    command.in.kind = platform::Stdio::Null;
    command.out = command.err = {platform::Stdio::Fd, fds[1]};
    auto child = platform::spawn(command);
    ::close(fds[1]);
    ASSERT_TRUE(child) << child.error().message();
    auto status = platform::wait(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shell_code(), c.code);
  }
}

}  // namespace
