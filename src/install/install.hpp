#pragma once
// `zelko install` and `uninstall`: programs built from a registry, a git
// repository or a directory through one recorded Cargo session each, put
// into an install root's bin directory without overwriting what is not
// theirs, and kept in the install record.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/process.hpp"
#include "resolve/resolve.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace install {

namespace fs = std::filesystem;

// One Cargo build, run as a recorded session by the session runner, which
// sits above this module and hands itself down as this function.
struct BuildRequest {
  std::vector<std::string> argv;
  fs::path cwd;
};
struct BuildResult {
  platform::ExitStatus status;
  std::optional<int> cancelled_by;  // the signal that stopped the build
};
using BuildRunner = std::function<util::Result<BuildResult>(const BuildRequest&)>;

// What every step of one install command works with.
struct Context {
  const util::Layout& layout;
  const util::Environment& env;
  const config::EffectiveSettings& settings;
  const resolve::CargoInvocation& invocation;  // the user's: its +toolchain builds everything
  fs::path cwd;
  BuildRunner build;
  // Set when a build was stopped by a signal: the command stops there and
  // ends as that signal asked.
  mutable std::optional<int> cancelled_by;
};

// `install` or `uninstall` (the invocation's subcommand), with `argv` the
// whole Cargo command line: the exit code, or the error to show.
util::Result<int> run_install_command(const Context& context, const std::vector<std::string>& argv);

// `--root` joined onto `cwd`, else the program home, unless CARGO_INSTALL_ROOT
// asks for another root that only --root may give.
util::Result<fs::path> install_root(const std::optional<fs::path>& root, const fs::path& cwd, const fs::path& home);
util::Result<fs::path> install_root(const std::optional<fs::path>& root, const fs::path& cwd, const fs::path& home,
                                    const util::Environment& env);

// The engine of `dir` for the user's toolchain (its +toolchain, else what
// `dir` chooses): every engine an install opens is the same toolchain's. With
// `for_build` it is the engine a `cargo build` in `dir` gets.
util::Result<engine::Engine> open_engine(const Context& context, const fs::path& dir, bool for_build = true);

// An I/O error's text alone, and "cannot lock {}: {}".
std::string io_error_text(const std::error_code& ec);
std::string cannot_lock_text(const fs::path& path, const std::error_code& ec);

}  // namespace install
