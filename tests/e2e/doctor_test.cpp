// `zelko doctor` in a workspace with a linked toolchain, and after setup in
// a home whose start-up files put another `cargo` first on PATH.

#include <gtest/gtest.h>

#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;

// Creates parent directories first. The `ASSERT_TRUE` only returns from this helper, so the caller
// continues after a failed write. `executable` adds owner read, write and execute.
void write(const fs::path& path, std::string_view text, bool executable = false) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::write_bytes(path, text));
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// A minimal binary package named "doc", enough for doctor to find a workspace.
void make_package(const fs::path& dir) {
  write(dir / "Cargo.toml", "[package]\nname = \"doc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write(dir / "src/main.rs", "fn main() {}\n");
}

TEST(Doctor, AWorkspaceWithEverythingInPlaceIsOk) {
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain";
  make_package(home->ws);
  // Arguments after "--" are accepted and ignored; only a plain extra word is a usage error.
  auto result = home->zelko({"doctor", "--", "ignored"});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  // Substrings are checked rather than the whole report, because paths and tool versions vary by
  // machine.
  for (const char* expected :
       {"Zelkorin " ZELKO_VERSION "\n", "  release line       none: built from source", "\nToolchain\n",
        "  active toolchain   sys  (selected by: ", "\n  Cargo              cargo ", "\n  rustc              rustc ",
        "\nEnvironment\n", "  existing rustc wrapper   none\n", "\nWorkspace\n", "  root               ",
        "  target directory   ", "  recorded runs      0\n", "\nState\n", "  active sessions    0\n", "\nOK\n"})
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;

  // A stray argument gives status 2 with nothing on stdout, unlike a failing report, which gives
  // 1.
  auto extra = home->zelko({"doctor", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_NE(extra.err.find("unexpected argument \"extra\""), std::string::npos) << extra.err;
}

// Another `cargo` and `zelko` put first by ~/.bashrc, which ~/.bash_profile
// sources: each named with its line, and the report fails.
TEST(Doctor, NamesTheStartupLinesThatPutAnotherCargoFirst) {
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain";
  TempDir user_dir;
  // Canonical, so the paths built below match those the report prints.
  const fs::path user = util::canonical_or_given(user_dir.path());
  const fs::path bin = home->home.path() / "bin";
  // The user's `.cargo/bin` comes before Zelkorin's `bin` on PATH. `CARGO_HOME` is removed so
  // nothing outside the test decides where Cargo lives.
  auto command = [&](std::vector<std::string> args) {
    auto c = home->command(zelko_exe(), std::move(args), user);
    c.set_env("HOME", user.string());
    c.set_env("SHELL", "/bin/bash");
    c.set_env("PATH", (user / ".cargo/bin").string() + ":" + bin.string() + ":/usr/bin:/bin");
    c.remove_env("CARGO_HOME");
    return c;
  };
  // Setup runs without a toolchain and without editing start-up files, so only the files written
  // below put anything on PATH.
  ASSERT_EQ(run(command({"setup", "--toolchain", "none", "--no-modify-path"})).code, 0);
  write(user / ".bash_profile", "# login\n. ~/.bashrc\n");
  write(user / ".bashrc", "alias ll='ls -l'\nexport PATH=\"$HOME/.cargo/bin:$PATH\"\n");
  write(user / ".cargo/bin/cargo", "#!/bin/sh\necho cargo\n", true);
  write(user / ".cargo/bin/zelko", "#!/bin/sh\necho stray\n", true);

  auto result = run(command({"doctor"}));
  EXPECT_EQ(result.code, 1) << result.out;
  // Both stray programs are reported, each tracing its directory through `.bashrc:2` back to
  // `.bash_profile:2`.
  for (const std::string program : {"zelko", "cargo"})
    EXPECT_NE(result.out.find("FAIL " + (user / ".cargo/bin" / program).string() +
                              " comes before Zelkorin's on PATH and is " + (user / ".cargo/bin" / program).string() +
                              "; its directory is put there by ~/.bashrc:2, sourced from ~/.bash_profile:2"),
              std::string::npos)
        << program << "\n"
        << result.out;
  EXPECT_NE(result.out.find("\nFAIL 2 problems\n"), std::string::npos) << result.out;

  // Without Zelkorin's bin directory on PATH no `cargo` is Zelkorin's.
  auto without_bin = command({"doctor"});
  // Only system directories remain, so no `cargo` found is the one in Zelkorin's `bin`.
  without_bin.set_env("PATH", "/usr/bin:/bin");
  result = run(without_bin);
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.out.find("FAIL no `cargo` on PATH is Zelkorin's (" + (bin / "cargo").string() +
                            "): open a new shell, or put " + bin.string() + " first on PATH\n"),
            std::string::npos)
      << result.out;
  // With one problem, the summary uses the singular "problem".
  EXPECT_NE(result.out.find("\nFAIL 1 problem\n"), std::string::npos) << result.out;
  // $HOME/.cargo/binaries is another directory.
  EXPECT_EQ(result.out.find(".cargo/binaries"), std::string::npos);
}

}  // namespace
