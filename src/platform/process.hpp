#pragma once
// Starting and waiting for child processes, liveness of process ids and the
// list of running processes.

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
  // Descriptors the child keeps open under the same number; every other
  // descriptor above standard error is closed in the child, close-on-exec or not.
  std::vector<int> inherit_fds;
  // A background process: its own session, the lowest priority, and not a
  // child of this process (it is never waited for and leaves no zombie).
  bool detached = false;

  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& set_env(std::string key, std::string value) { env.emplace_back(std::move(key), std::move(value)); return *this; }
  Command& remove_env(std::string key) { env.emplace_back(std::move(key), std::nullopt); return *this; }
};

// A started child. Pipe ends are this process's ends (-1 when not piped).
// A detached start gives the background process's id; it cannot be waited for.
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

// Whether a process with this id runs. Id 0 never does; a process that has
// ended but not yet been reaped does not; one this process may not signal does.
bool is_process_running(std::uint32_t pid);

// One running process; each part that cannot be read is empty or absent.
struct ProcessEntry {
  std::string name;                      // the executable's name as the system reports it (bytes)
  std::optional<fs::path> image_path;    // the executable
  std::optional<fs::path> current_dir;   // the directory it works in
  std::uint32_t pid = 0;
};

// Every running process (none with id 0), in the system's order. Only a
// failure to enumerate the processes fails the call.
util::IoResult<std::vector<ProcessEntry>> list_processes();

// Closes a descriptor, ignoring errors.
void close_fd(int fd);

}  // namespace platform
