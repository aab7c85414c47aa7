#pragma once
// Helpers shared by the tests: temporary directories, environment overrides
// and running real programs with their output captured.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// The variables a test hands a function in place of the process's own
// (util::Environment's entries; a list of one pair of literals is otherwise
// taken for two iterators).
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "zelko-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The program refuses ZELKO_ variables it does not know and obeys the ones it
// does, so those of the shell that runs the tests (the test binary's own
// overrides, the build scripts' ZELKO_BUILD_DIR, a developer's settings) stay
// away from it; a test names each one it means to pass. `run` does this itself.
inline platform::Command& without_outside_zelko_env(platform::Command& command) {
  auto named = [&](std::string_view name) {
    return std::any_of(command.env.begin(), command.env.end(), [&](const auto& entry) { return entry.first == name; });
  };
  for (const auto& name : platform::env_names_with_prefix("ZELKO_")) {
    if (!named(name)) command.remove_env(name);
  }
  // How full the test machine's disk is must not decide whether a command
  // collects the cache: unless the test names it, the free space to keep is
  // 1 MiB.
  if (!named("ZELKO_CACHE_MIN_FREE")) command.set_env("ZELKO_CACHE_MIN_FREE", "1MiB");
  return command;
}

// Runs a command to its end with standard output and error captured.
inline RunResult run(platform::Command command) {
  without_outside_zelko_env(command);
  command.in.kind = platform::Stdio::Null;
  command.out.kind = platform::Stdio::Pipe;
  command.err.kind = platform::Stdio::Pipe;
  auto child = platform::spawn(command);
  if (!child) {
    ADD_FAILURE() << "cannot start " << command.program << ": " << child.error().message();
    return {};
  }
  auto output = platform::wait_with_output(*child);
  if (!output) return {};
  return {output->status.shell_code(), std::move(output->out), std::move(output->err)};
}

// A tmpfs of `size` (mount's form: "64m") mounted at a fresh directory for
// the scope, which needs root; `mounted()` says whether it could be.
// Unmounted at the end however the test went.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size) {
    auto mounted =
        run(platform::Command("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_.path().string()}));
    mounted_ = mounted.code == 0;
    error_ = mounted.err;
  }
  ~TmpfsMount() {
    if (mounted_) run(platform::Command("umount", {"-l", dir_.path().string()}));
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// A real program that prints one line once it holds what it holds (a lock, a
// working directory), and runs until the object goes: its standard input
// closes, so a `read` in it returns.
class ReadyProcess {
 public:
  explicit ReadyProcess(platform::Command command) {
    command.in.kind = platform::Stdio::Pipe;
    command.out.kind = platform::Stdio::Pipe;
    auto child = platform::spawn(command);
    EXPECT_TRUE(child) << "cannot start " << command.program;
    if (!child) return;
    child_ = std::move(*child);
    char c = 0;
    while (::read(child_.stdout_fd.get(), &c, 1) == 1 && c != '\n') {
    }
  }
  ~ReadyProcess() {
    if (child_.pid != 0) (void)platform::wait(child_);
  }
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;
  std::string pid() const { return std::to_string(child_.pid); }

 private:
  platform::Child child_;
};

// flock(1) holding the file locked, shared or exclusive, as a ReadyProcess.
inline platform::Command flock_holding(const fs::path& file, bool shared) {
  return platform::Command("flock", {shared ? "-s" : "-x", file.string(), "-c", "echo held; read line"});
}

// The build directory (with the executables) and the source tree; the
// environment may point elsewhere, e.g. to test an installed build.
inline fs::path bin_dir() {
  const char* dir = std::getenv("ZELKO_TEST_BIN_DIR");
  return dir ? fs::path(dir) : fs::path(ZELKO_TEST_BIN_DIR);
}

inline fs::path source_dir() {
  const char* dir = std::getenv("ZELKO_TEST_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(ZELKO_TEST_SOURCE_DIR);
}

inline fs::path zelko_exe() { return bin_dir() / "zelko"; }

}  // namespace testing_support
