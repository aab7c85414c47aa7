#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/fs.hpp"

extern char** environ;

namespace platform {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

util::IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::io_fail();
  return Pipe{fds[0], fds[1]};
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program name without a slash is looked up on the child's PATH, as a shell would.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto path = env_lookup(env, "PATH");
  if (!path) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : split_path_list(*path)) {
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return program;
}

// Sets up one standard stream in the forked child; only async-signal-safe calls.
bool wire_stream(const StdioSpec& spec, int target, int pipe_child_end, int null_fd) {
  int source = -1;
  switch (spec.kind) {
    case Stdio::Inherit: return true;
    case Stdio::Null: source = null_fd; break;
    case Stdio::Pipe: source = pipe_child_end; break;
    case Stdio::Fd: source = spec.fd; break;
  }
  if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(source, target) == target;
}

}  // namespace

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

util::IoResult<Child> spawn(const Command& command) {
  std::vector<std::string> env = child_environment(command);
  std::string program = resolve_program(command.program, env);

  std::vector<const char*> argv;
  argv.push_back(command.arg0 ? command.arg0->c_str() : command.program.c_str());
  for (const auto& a : command.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  Pipe in, out, err;
  auto close_all = [&] {
    for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) close_fd(fd);
  };
  for (auto [spec, pipe] : {std::pair{&command.in, &in}, {&command.out, &out}, {&command.err, &err}}) {
    if (spec->kind != Stdio::Pipe) continue;
    auto made = make_pipe();
    if (!made) { close_all(); return tl::unexpected(made.error()); }
    *pipe = *made;
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto report = make_pipe();  // carries errno of a failed exec back to us
  if (null_fd < 0 || !report) {
    auto ec = report ? util::last_os_error() : report.error();
    close_all();
    close_fd(null_fd);
    if (report) { close_fd(report->read); close_fd(report->write); }
    return util::io_fail(ec);
  }

  std::string cwd = command.cwd ? command.cwd->string() : std::string();
  pid_t pid = ::fork();
  if (pid < 0) {
    auto ec = util::last_os_error();
    close_all();
    close_fd(null_fd);
    close_fd(report->read);
    close_fd(report->write);
    return util::io_fail(ec);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool ok = wire_stream(command.in, STDIN_FILENO, in.read, null_fd) &&
              wire_stream(command.out, STDOUT_FILENO, out.write, null_fd) &&
              wire_stream(command.err, STDERR_FILENO, err.write, null_fd);
    for (int fd : command.inherit_fds) ok = ok && ::fcntl(fd, F_SETFD, 0) == 0;
    if (ok && command.detached) {
      ::setsid();
      ::setpriority(PRIO_PROCESS, 0, 19);
    }
    if (ok && !cwd.empty()) ok = ::chdir(cwd.c_str()) == 0;
    if (ok) ::execve(program.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    int e = errno;
    [[maybe_unused]] auto n = ::write(report->write, &e, sizeof e);
    ::_exit(127);
  }

  close_fd(report->write);
  close_fd(null_fd);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report->read);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    return util::io_fail(std::error_code(child_errno, std::system_category()));
  }
  return Child{pid, in.write, out.read, err.read};
}

util::IoResult<ExitStatus> wait(Child& child) {
  close_fd(child.stdin_fd);
  child.stdin_fd = -1;
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return util::io_fail();
  }
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
  child.stdout_fd = child.stderr_fd = -1;
  ExitStatus result;
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  else result.code = WEXITSTATUS(status);
  return result;
}

void kill(const Child& child) {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
