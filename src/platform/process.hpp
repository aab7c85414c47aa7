#pragma once
// Starting and waiting for child processes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace platform {

namespace fs = std::filesystem;

// What a standard stream of the child is connected to.
enum class Stdio { Inherit, Null, Pipe, Fd };

struct StdioSpec {
  Stdio kind = Stdio::Inherit;
  int fd = -1;  // with Stdio::Fd: this process's descriptor, duplicated into the child
};

// A process to start: program, arguments, environment, directory and streams.
struct Command {
  std::string program;                 // a path, or a name looked up on the child's PATH
  std::vector<std::string> args;       // without the program itself
  std::optional<std::string> arg0;     // what the child sees as its own name; program when unset
  bool env_clear = false;              // start from an empty environment instead of this one's
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (value) or remove (nullopt), in order
  std::optional<fs::path> cwd;
  StdioSpec in, out, err;
  std::vector<int> inherit_fds;        // descriptors the child keeps open under the same number
  bool detached = false;               // own session, low priority

  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& set_env(std::string key, std::string value) { env.emplace_back(std::move(key), std::move(value)); return *this; }
  Command& remove_env(std::string key) { env.emplace_back(std::move(key), std::nullopt); return *this; }
};

// A started child. Pipe ends are this process's ends (-1 when not piped).
struct Child {
  int pid = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = 0;
  std::optional<int> signal;
  // The status a shell would report: the code, or 128 + the signal number.
  int shell_code() const { return signal ? 128 + *signal : code; }
  bool success() const { return !signal && code == 0; }
};

util::IoResult<Child> spawn(const Command& command);

// Closes the child's remaining pipe ends and waits for it to end.
util::IoResult<ExitStatus> wait(Child& child);

// Sends a kill signal to the child (errors ignored).
void kill(const Child& child);

// The environment the child of `command` would get, as NAME=value texts.
std::vector<std::string> child_environment(const Command& command);

std::uint32_t current_pid();

// Closes a descriptor, ignoring errors.
void close_fd(int fd);

}  // namespace platform
