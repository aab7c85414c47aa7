// `zelko setup` and `zelko self uninstall` as a user runs them, in a home
// whose path holds a blank and a quote, read back by the real shells: bash,
// dash as sh, zsh and fish, each started as a login and an interactive shell.

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "servers/servers.hpp"
#include "support.hpp"
#include "toolchain/spec.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;

std::optional<std::string> read(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::write_bytes(path, text));
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// The user: a home of their own, their shell, and the program's home in it.
struct User {
  TempDir dir;
  fs::path home = util::canonical_or_given(dir.path()) / "o'neil home";
  fs::path zelko_home = home / ".zelko";
  fs::path bin = zelko_home / "bin";
  std::string shell = "/bin/bash";
  std::vector<std::pair<std::string, std::string>> extra_env;

  User() { fs::create_directories(home); }

  platform::Command base(std::string program, std::vector<std::string> args) const {
    platform::Command command(std::move(program), std::move(args));
    command.set_env("HOME", home.string());
    command.set_env("SHELL", shell);
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("NO_COLOR", "1");
    command.remove_env("CARGO_HOME");
    command.remove_env("RUSTUP_TOOLCHAIN");
    command.remove_env("ENV");
    command.remove_env("XDG_CONFIG_HOME");
    command.remove_env("XDG_DATA_HOME");
    command.remove_env("ZDOTDIR");
    command.cwd = home;
    return command;
  }
  RunResult zelko(std::vector<std::string> args, const fs::path& program = zelko_exe()) const {
    platform::Command command = base(program.string(), std::move(args));
    command.set_env("ZELKO_HOME", zelko_home.string());
    for (const auto& [name, value] : extra_env) command.set_env(name, value);
    return run(command);
  }
  // What a new shell started with `flags` finds for `cargo`, and its PATH.
  std::string in_shell(const std::string& shell_program, std::vector<std::string> flags,
                       const std::string& script = "command -v cargo") const {
    flags.push_back("-c");
    flags.push_back(script);
    return trimmed(run(base(shell_program, flags)).out);
  }
};

// Every start-up file any shell reads in the home, as bytes (nothing when missing).
std::map<std::string, std::optional<std::string>> startup_files(const User& user) {
  std::map<std::string, std::optional<std::string>> files;
  for (const char* name : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshenv", ".zshrc",
                           ".config/fish/conf.d/zelko.fish", ".config/fish/config.fish"})
    files[name] = read(user.home / name);
  return files;
}

struct ShellCase {
  std::string shell;
  std::string program;
  std::vector<std::string> edited;  // the files setup names, in order
  std::vector<std::vector<std::string>> starts;
};

TEST(Setup, EveryShellFindsZelkorinFirstAndUninstallGivesEveryByteBack) {
  const ShellCase cases[] = {
      {"/bin/bash", "bash", {"~/.bashrc", "~/.bash_profile"}, {{"-l", "-i"}, {"-i"}, {"-l"}}},
      {"/bin/sh", "dash", {"~/.profile"}, {{"-l", "-i"}, {"-l"}}},
      {"/usr/bin/zsh", "zsh", {"~/.zshenv"}, {{"-l", "-i"}, {"-i"}, {}}},
      {"/usr/bin/fish", "fish", {"~/.config/fish/conf.d/zelko.fish"}, {{"-l", "-i"}, {"-i"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    if (!util::find_on_path(c.program)) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup.sh installs it)";
      continue;
    }
    User user;
    user.shell = c.shell;
    // The user's own lines, one file without a final line feed.
    write(user.home / ".bashrc", "alias ll='ls -l'");
    write(user.home / ".bash_profile", "# mine\nexport EDITOR=vi\n");
    write(user.home / ".zshrc", "setopt no_beep\n");
    fs::permissions(user.home / ".bash_profile", fs::perms(0600));
    const auto before = startup_files(user);

    auto first = user.zelko({"setup", "--toolchain", "none"});
    ASSERT_EQ(first.code, 0) << first.err;
    std::string edited;
    for (const auto& file : c.edited) edited += (edited.empty() ? "" : ", ") + file;
    EXPECT_NE(first.err.find("OK   Zelkorin " ZELKO_VERSION
                             " installed in ~/.zelko/bin: cargo, rustc, rustfmt, cargo-clippy and 8 more ["),
              std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("\n     PATH: ~/.zelko/bin first, from " + edited + "\n"), std::string::npos) << first.err;
    EXPECT_EQ(fs::status(user.home / ".bash_profile").permissions() & fs::perms::all, fs::perms(0600));

    // The program and its twelve shims are one file; the wrapper is beside it.
    for (const char* shim : {"cargo", "rustc", "rustdoc", "rustfmt", "cargo-fmt", "cargo-clippy", "clippy-driver",
                             "rust-analyzer", "rust-gdb", "rust-gdbgui", "rust-lldb", "cargo-miri"})
      EXPECT_EQ(inode(user.bin / shim), inode(user.bin / "zelko")) << shim;
    struct stat program {};
    ::stat((user.bin / "zelko").c_str(), &program);
    EXPECT_EQ(program.st_nlink, 13u);
    EXPECT_TRUE(fs::is_regular_file(user.bin / "zelko-rustc-wrapper"));

    for (const auto& flags : c.starts) {
      SCOPED_TRACE(testing::PrintToString(flags));
      EXPECT_EQ(user.in_shell(c.program, flags), (user.bin / "cargo").string());
    }
    // A shell started from one that set PATH up puts the directory there once.
    std::string nested = user.in_shell(c.program, c.starts.front(), c.program + " -i -c 'echo \"$PATH\"'");
    EXPECT_EQ(nested.find(user.bin.string()), 0u) << nested;
    EXPECT_EQ(nested.find(user.bin.string(), 1), std::string::npos) << nested;

    // A second setup changes no start-up file.
    const auto set_up = startup_files(user);
    auto second = user.zelko({"setup", "--toolchain", "none"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.err.find("\n     PATH: already set up\n"), std::string::npos) << second.err;
    EXPECT_EQ(startup_files(user), set_up);

    // Without --yes nothing goes.
    auto refused = user.zelko({"self", "uninstall"}, user.bin / "zelko");
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("FAIL `zelko self uninstall --yes` removes " + user.zelko_home.string() +
                               " with everything in it (toolchains, installed programs, caches, records) and the "
                               "PATH lines `zelko setup` added"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::exists(user.bin / "zelko"));

    auto removed = user.zelko({"self", "uninstall", "--yes"}, user.bin / "zelko");
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_TRUE(removed.out.ends_with("OK   Removed " + user.zelko_home.string() + "\n")) << removed.out;
    EXPECT_EQ(startup_files(user), before);
    EXPECT_FALSE(fs::exists(user.home / ".config/fish/conf.d"));  // made by setup for fish, empty again
    EXPECT_FALSE(fs::exists(user.zelko_home));
  }
}

TEST(Setup, LinkedStartupFileStaysALink) {
  User user;
  fs::path dotfiles = user.home / "dotfiles/bashrc";
  write(dotfiles, "export A=1\n");
  fs::permissions(dotfiles, fs::perms(0640));
  fs::create_symlink("dotfiles/bashrc", user.home / ".bashrc");

  auto set_up = user.zelko({"setup", "--toolchain", "none"});
  ASSERT_EQ(set_up.code, 0) << set_up.err;
  EXPECT_TRUE(fs::is_symlink(user.home / ".bashrc"));
  EXPECT_NE(read(dotfiles)->find("neil home/.zelko/bin'"), std::string::npos);  // quoted for the shell
  EXPECT_EQ(fs::status(dotfiles).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(user.in_shell("bash", {"-i"}), (user.bin / "cargo").string());

  auto removed = user.zelko({"self", "uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(fs::is_symlink(user.home / ".bashrc"));
  EXPECT_EQ(read(dotfiles), "export A=1\n");
}

TEST(Setup, UninstallRemovesAMovedCacheThenTheHomeAndRefusesTheUsersHome) {
  User user;
  auto set_up = user.zelko({"setup", "--toolchain", "none", "--no-modify-path"});
  ASSERT_EQ(set_up.code, 0) << set_up.err;
  EXPECT_NE(set_up.err.find("\n     PATH left alone (--no-modify-path): put ~/.zelko/bin first on PATH yourself\n"),
            std::string::npos)
      << set_up.err;
  EXPECT_FALSE(fs::exists(user.home / ".profile"));
  EXPECT_FALSE(fs::exists(user.home / ".bashrc"));

  fs::path cache = user.dir / "moved cache";
  write(cache / "artifacts/e/entry", "x");
  write(user.zelko_home / "cache.json", fmt::format(R"({{"format": 1, "dir": "{}"}})", cache.string()));

  // ZELKO_HOME pointing at the user's home is never deleted.
  User wrong;
  wrong.zelko_home = wrong.home;
  write(wrong.home / "setup.json", "{}");
  auto refused = wrong.zelko({"self", "uninstall", "--yes"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("it is your home directory or a directory above it"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(wrong.home / "setup.json"));

  auto sentence = user.zelko({"self", "uninstall"});
  EXPECT_EQ(sentence.code, 2);
  EXPECT_NE(sentence.err.find("(toolchains, installed programs, caches, records), Zelkorin's cache at " +
                              cache.string() + " and the PATH lines"),
            std::string::npos)
      << sentence.err;

  auto removed = user.zelko({"self", "uninstall", "--yes"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "OK   Removed " + cache.string() + "\nOK   Removed " + user.zelko_home.string() + "\n");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(user.zelko_home));
}

TEST(Setup, RecordImportAndFirstToolchainFromTheDistributionServer) {
  test_servers::FaultServer server;
  auto made = run(platform::Command(
      test_servers::python(),
      {(source_dir() / "tests/support/make_dist.py").string(), "synthetic", server.root().string(), "--host",
       toolchain::default_host(), "--channel", "stable", "--version", "1.90.0", "--date", "2025-01-01", "--latest"}));
  ASSERT_EQ(made.code, 0) << made.err;
  User user;
  user.extra_env = {{"ZELKO_DIST_SERVER", server.url("")}};
  write(user.home / ".cargo/config.toml",
        "[build]\njobs = 1\n[registries.mine]\nindex = \"sparse+https://r.example/\"\n");

  auto first = user.zelko({"setup", "--no-modify-path"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.err.find("\n     imported from ~/.cargo: [registries]\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("\n     not imported: [build] (builds of projects under your home still read "
                           "~/.cargo/config.toml)\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("OK   Rust 1.90.0 ready (1.90.0-"), std::string::npos) << first.err;

  auto record = util::read_json_file(user.zelko_home / "setup.json");
  ASSERT_TRUE(record && record->is_object());
  std::vector<std::string> members;
  for (const auto& member : record->as_object()) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"format", "binaries", "version", "bin", "installed_by", "set_up_at",
                                               "path_edits", "imported_from", "imported", "not_imported"}));

  // Run again from <bin>: the program is in place, the import is done, and
  // the toolchain is there.
  auto again = user.zelko({"setup", "--no-modify-path"}, user.bin / "zelko");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("imported from"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("\n     Rust: stable is installed (1.90.0-"), std::string::npos) << again.err;
}

TEST(Setup, ArgumentsAndSelfActions) {
  User user;
  struct Case {
    std::vector<std::string> args;
    std::string fail;
  };
  const Case cases[] = {
      {{"setup", "--toolchain"}, "--toolchain needs a value"},
      {{"setup", "--bogus"}, "unexpected argument \"--bogus\"; see `zelko help`"},
      {{"setup", "--no-modify-path", "--no-modify-path"}, "unexpected argument \"--no-modify-path\""},
      {{"self"}, "`zelko self` needs an action: check, update, uninstall"},
      {{"self", "--background"}, "--background is for `zelko self check`"},
      {{"self", "update", "--background"}, "--background is for `zelko self check`"},
      {{"self", "frob"}, "unknown `zelko self` action `frob` (check, update, uninstall)"},
      {{"self", "uninstall", "now"}, "unexpected argument \"now\""},
      {{"self", "check", "--yes"},
       "this Zelkorin was built from source, so it has no release line to look for a newer "
       "release on"},
      {{"self", "update"},
       "this Zelkorin was built from source, so it has no release line to update from: build the "
       "newer source, or install a release."},
  };
  for (const auto& c : cases) {
    auto result = user.zelko(c.args);
    EXPECT_EQ(result.code, 2) << testing::PrintToString(c.args);
    EXPECT_NE(result.err.find("FAIL " + c.fail), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(user.bin));
}

}  // namespace
