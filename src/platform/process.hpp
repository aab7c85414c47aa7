#pragma once
// Starting and waiting for child processes, liveness of process ids and the
// list of running processes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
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
  std::string program;              // a path, or a name looked up on the child's PATH
  std::vector<std::string> args;    // without the program itself
  std::optional<std::string> arg0;  // what the child sees as its own name; program when unset
  bool env_clear = false;           // start from an empty environment instead of this one's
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
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  // Out of line: g++ 12 misreads the inlined move of a short text into the
  // pair as an out-of-bounds access (-Warray-bounds).
  Command& set_env(std::string key, std::string value);
  Command& remove_env(std::string key);
};

// A started child and this process's ends of its pipes (empty when not
// piped). A caller that reads a pipe itself moves its end out. A detached
// start gives the background process's id; it cannot be waited for.
struct Child {
  int pid = 0;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// What a child used of the machine, where the system reports it.
struct ResourceUsage {
  std::uint64_t user_ns = 0;
  std::uint64_t sys_ns = 0;
  std::uint64_t max_rss_bytes = 0;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = 0;
  std::optional<int> signal;
  // Reported by the wait itself, so it costs no extra call.
  std::optional<ResourceUsage> usage;
  // The status a shell would report: the code, or 128 + the signal number.
  int shell_code() const { return signal ? 128 + *signal : code; }
  bool success() const { return !signal && code == 0; }
};

// Settings each executable makes first thing in main. A write to a closed
// pipe fails with EPIPE instead of ending the process (`zelko list | head`);
// children get the default disposition back before they start.
void init_process();

util::IoResult<Child> spawn(const Command& command);

// Replaces this process with the command's program: the same process id,
// parent and standard streams (`in`, `out` and `err` must be inherited), so
// whoever waits for this process gets the program's own exit status. Returns
// only when the program cannot be started.
std::error_code exec(const Command& command);

// Closes the child's standard input, reads and drops what it writes to the
// output pipes still held until it ends (a child blocked on a full pipe
// would never end), then closes them and waits for it.
util::IoResult<ExitStatus> wait(Child& child);

// What a child wrote to its output pipes, and how it ended.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Like `wait`, but keeps what the child writes to the pipes still held,
// reading both as the child writes so that neither fills while the other is read.
util::IoResult<Output> wait_with_output(Child& child);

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
  std::string name;                     // the executable's name as the system reports it (bytes)
  std::optional<fs::path> image_path;   // the executable
  std::optional<fs::path> current_dir;  // the directory it works in
  std::uint32_t pid = 0;
};

// Every running process (none with id 0), in the system's order. Only a
// failure to enumerate the processes fails the call.
util::IoResult<std::vector<ProcessEntry>> list_processes();

}  // namespace platform
