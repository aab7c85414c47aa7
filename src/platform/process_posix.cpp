#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace platform {

Command& Command::set_env(std::string key, std::string value) {
  env.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::remove_env(std::string key) {
  env.emplace_back(std::move(key), std::nullopt);
  return *this;
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

util::IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::io_fail();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A program name without a slash is looked up on the child's PATH, as a shell
// would. One found nowhere is not started: falling back to the bare name
// would run a file of that name from the child's directory (a `git` or
// `cargo` planted in a checkout).
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto path = env_lookup(env, "PATH");
  auto found = find_program(program, path ? *path : "/usr/local/bin:/usr/bin:/bin");
  if (!found) return std::nullopt;
  return found->string();
}

// Sets up one standard stream in the forked child; only async-signal-safe calls.
bool wire_stream(const StdioSpec& spec, int target, int pipe_child_end, int null_fd) {
  int source = -1;
  switch (spec.kind) {
    case Stdio::Inherit:
      return true;
    case Stdio::Null:
      source = null_fd;
      break;
    case Stdio::Pipe:
      source = pipe_child_end;
      break;
    case Stdio::Fd:
      source = spec.fd;
      break;
  }
  if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(source, target) == target;
}

// Descriptors opened without close-on-exec (by a library, or inherited from
// our own parent) would otherwise reach the child: a pipe of our caller kept
// open by a background process makes `zelko … | cat` hang, and a lock file
// kept open keeps its lock. So every descriptor above standard error becomes
// close-on-exec, then those handed on on purpose are opened up again.
// Async-signal-safe.
bool seal_descriptors(const std::vector<int>& keep, int max_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11 lack the flag: mark one descriptor at a time.
    for (int fd = 3; fd < max_fd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  for (int fd : keep) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return false;
  }
  return true;
}

// Signal dispositions and the mask survive exec except for caught signals;
// the child starts as any program expects, with none ignored that this
// process ignores (SIGPIPE above all) and none blocked. Async-signal-safe.
void restore_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A handler of this process must not run in a child that shares its memory:
// each caught signal goes back to its default before the mask is cleared.
void reset_caught_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool caught = (current.sa_flags & SA_SIGINFO) ? current.sa_sigaction != nullptr
                                                  : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (caught) ::sigaction(sig, &default_action, nullptr);
  }
}

// What the forked side tells the parent through the close-on-exec report pipe
// before exec: the errno of a step that failed, or, for a detached start, the
// background process's id. The end of the pipe with no errno means success.
enum class ReportKind : int { Errno = 1, Pid = 2 };

struct Report {
  ReportKind kind;
  int value;
};

void send_report(int fd, ReportKind kind, int value) {
  Report report{kind, value};
  [[maybe_unused]] auto n = ::write(fd, &report, sizeof report);
}

int open_files_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

// A descriptor that becomes readable when the process ends; empty where the
// kernel has none or the process is gone already.
UniqueFd process_end_fd(int pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Reads the child's output pipes still held, both at once, until each ends or
// the child has ended and nothing more waits in them: a process the child
// left behind may keep a pipe open long after. What is read goes to `out` and
// `err`, or nowhere when they are null. The pipes are closed at the end.
void drain_output(Child& child, std::string* out, std::string* err) {
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  Stream streams[] = {{&child.stdout_fd, out}, {&child.stderr_fd, err}};
  UniqueFd ended_fd = process_end_fd(child.pid);
  bool ended = false;
  char buffer[65536];
  for (;;) {
    pollfd fds[3];
    Stream* polled[2] = {};
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (!stream.fd->valid()) continue;
      polled[count] = &stream;
      fds[count++] = {stream.fd->get(), POLLIN, 0};
    }
    if (count == 0) break;
    const nfds_t pipes = count;
    if (!ended && ended_fd.valid()) fds[count++] = {ended_fd.get(), POLLIN, 0};
    // Once the child has ended, only what is already in the pipes is read.
    int ready = ::poll(fds, count, ended ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        polled[i]->fd->reset();
      else if (polled[i]->sink)
        polled[i]->sink->append(buffer, static_cast<std::size_t>(n));
    }
    if (count > pipes && fds[pipes].revents != 0) ended = true;
  }
  child.stdout_fd.reset();
  child.stderr_fd.reset();
}

util::IoResult<ExitStatus> finish(Child& child, std::string* out, std::string* err) {
  child.stdin_fd.reset();
  // The pipes go whether or not the wait succeeds.
  drain_output(child, out, err);
  int status = 0;
  int rc;
  struct rusage usage {};
  while ((rc = ::wait4(child.pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return util::io_fail();
  ExitStatus result;
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  else
    result.code = WEXITSTATUS(status);
  auto ns = [](const timeval& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_usec) * 1000u;
  };
  // Linux counts the peak resident set in KiB.
  result.usage =
      ResourceUsage{ns(usage.ru_utime), ns(usage.ru_stime), static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u};
  return result;
}

}  // namespace

void init_process() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  if (!command.env_clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      std::string key = entry.substr(0, eq);
      if (!vars.count(key)) order.push_back(key);
      vars[key] = entry.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : command.env) {
    if (value) {
      if (!vars.count(key)) order.push_back(key);
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> result;
  for (const auto& key : order) {
    auto it = vars.find(key);
    if (it != vars.end()) result.push_back(key + "=" + it->second);
  }
  return result;
}

namespace {

// The argument and environment arrays execve takes, built before any fork:
// they point into `command` and `env`.
struct ExecArrays {
  std::vector<const char*> argv;
  std::vector<const char*> envp;
};

ExecArrays exec_arrays(const Command& command, const std::vector<std::string>& env) {
  ExecArrays arrays;
  arrays.argv.push_back(command.arg0 ? command.arg0->c_str() : command.program.c_str());
  for (const auto& a : command.args) arrays.argv.push_back(a.c_str());
  arrays.argv.push_back(nullptr);
  for (const auto& e : env) arrays.envp.push_back(e.c_str());
  arrays.envp.push_back(nullptr);
  return arrays;
}

}  // namespace

std::error_code exec(const Command& command) {
  for (const auto* spec : {&command.in, &command.out, &command.err})
    if (spec->kind != Stdio::Inherit) return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::string> env = child_environment(command);
  auto program = resolve_program(command.program, env);
  if (!program) return std::make_error_code(std::errc::no_such_file_or_directory);
  const ExecArrays arrays = exec_arrays(command, env);

  if (command.cwd && ::chdir(command.cwd->c_str()) != 0) return {errno, std::generic_category()};
  // The program starts as a spawned child would, with only the descriptors
  // handed on; a failed exec leaves them marked, and the caller ends anyway.
  if (!seal_descriptors(command.inherit_fds, open_files_limit())) return {errno, std::generic_category()};
  sigset_t previous;
  ::sigprocmask(SIG_SETMASK, nullptr, &previous);
  struct sigaction previous_pipe {};
  ::sigaction(SIGPIPE, nullptr, &previous_pipe);
  restore_signals();
  ::execve(program->c_str(), const_cast<char* const*>(arrays.argv.data()),
           const_cast<char* const*>(arrays.envp.data()));
  int saved = errno;
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return {saved, std::generic_category()};
}

util::IoResult<Child> spawn(const Command& command) {
  std::vector<std::string> env = child_environment(command);
  auto resolved = resolve_program(command.program, env);
  if (!resolved) return util::io_fail(std::make_error_code(std::errc::no_such_file_or_directory));
  const std::string& program = *resolved;

  const ExecArrays arrays = exec_arrays(command, env);
  const int max_fd = open_files_limit();

  Pipe in, out, err;
  for (auto [spec, pipe] : {std::pair{&command.in, &in}, {&command.out, &out}, {&command.err, &err}}) {
    if (spec->kind != Stdio::Pipe) continue;
    auto made = make_pipe();
    if (!made) return tl::unexpected(made.error());
    *pipe = std::move(*made);
  }
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return util::io_fail();
  auto report = make_pipe();
  if (!report) return tl::unexpected(report.error());

  std::string cwd = command.cwd ? command.cwd->string() : std::string();
  // Only async-signal-safe calls in the forked processes: this process may
  // have other threads, whose locks a fork copies in whatever state they are.
  auto exec_child = [&]() {
    restore_signals();
    bool ok = wire_stream(command.in, STDIN_FILENO, in.read.get(), null_fd.get()) &&
              wire_stream(command.out, STDOUT_FILENO, out.write.get(), null_fd.get()) &&
              wire_stream(command.err, STDERR_FILENO, err.write.get(), null_fd.get()) &&
              seal_descriptors(command.inherit_fds, max_fd);
    if (ok && !cwd.empty()) ok = ::chdir(cwd.c_str()) == 0;
    if (ok)
      ::execve(program.c_str(), const_cast<char* const*>(arrays.argv.data()),
               const_cast<char* const*>(arrays.envp.data()));
    send_report(report->write.get(), ReportKind::Errno, errno != 0 ? errno : EIO);
    ::_exit(127);
  };

  pid_t pid;
  if (command.detached) {
    pid = ::fork();
  } else {
    // The child borrows this process's memory until it execs, so no page
    // tables are copied and neither side takes copy-on-write faults: a tool
    // proxy or a wrapper starts its one child at the cost of a thread. This
    // thread waits meanwhile; every signal stays blocked until the child has
    // put back the default handlers, so none of ours runs in the child.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::vfork();
    if (pid == 0) {
      reset_caught_signals();
      exec_child();
    }
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
  }
  if (pid < 0) return util::io_fail();
  if (pid == 0) {
    // A background process: a session of its own (no controlling terminal, no
    // signals from this one's keyboard), the lowest priority, and a second fork
    // so that it is reparented at once and never becomes our zombie.
    ::setsid();
    ::setpriority(PRIO_PROCESS, 0, 19);
    pid_t background = ::fork();
    if (background == 0) exec_child();
    if (background < 0)
      send_report(report->write.get(), ReportKind::Errno, errno);
    else
      send_report(report->write.get(), ReportKind::Pid, background);
    ::_exit(0);
  }

  report->write.reset();
  null_fd.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  // The pipe ends when every forked side has exec'd or exited.
  int child_errno = 0;
  pid_t background = 0;
  for (;;) {
    Report message{};
    ssize_t n = ::read(report->read.get(), &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == ReportKind::Errno) child_errno = message.value;
    if (message.kind == ReportKind::Pid) background = message.value;
  }
  report->read.reset();
  if (child_errno != 0 || command.detached) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (child_errno == 0 && command.detached && background <= 0) child_errno = ECHILD;
  if (child_errno != 0) return util::io_fail(std::error_code(child_errno, std::system_category()));
  return Child{command.detached ? background : pid, std::move(in.write), std::move(out.read), std::move(err.read)};
}

util::IoResult<ExitStatus> wait(Child& child) { return finish(child, nullptr, nullptr); }

util::IoResult<Output> wait_with_output(Child& child) {
  Output output;
  auto status = finish(child, &output.out, &output.err);
  if (!status) return tl::unexpected(status.error());
  output.status = *status;
  return output;
}

void kill(const Child& child) {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// The state letter of /proc/<pid>/stat, after the name in parentheses (which
// may itself hold blanks and parentheses, but the fields after it do not).
std::optional<char> process_state(std::uint32_t pid) {
  auto text = platform::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  std::string_view stat(*text);
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::optional<fs::path> read_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

}  // namespace

bool is_process_running(std::uint32_t pid) {
  // kill() takes 0 and negative ids as process groups, so those never name one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Any answer but "no such process" (EPERM above all) means the id is in use.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; only its exit status waits to be collected.
  return process_state(pid) != 'Z';
}

util::IoResult<std::vector<ProcessEntry>> list_processes() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return util::io_fail();
  std::vector<ProcessEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return util::io_fail();
      break;
    }
    std::string_view name(item->d_name);
    std::uint32_t pid = 0;
    auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_error != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    // A process that ends meanwhile or is not ours to inspect still gets its
    // entry, with what could not be read left out.
    fs::path base = fs::path("/proc") / name;
    ProcessEntry entry;
    entry.pid = pid;
    if (auto comm = platform::read_file(base / "comm")) {
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      entry.name = std::move(*comm);
    }
    entry.image_path = read_link(base / "exe");
    entry.current_dir = read_link(base / "cwd");
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace platform
