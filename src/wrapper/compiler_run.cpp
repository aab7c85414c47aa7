// Running the compiler, an inner wrapper or the compiler driver. A captured
// run pipes the child's standard error through this process so it can be
// shown as it arrives, kept for the cache, or held back while a driver or a
// relink may still be replaced by a plain compile.

#include "wrapper/compiler_run.hpp"

#include <cstdio>
#include <thread>
#include <variant>

#include "platform/fs.hpp"
#include "proc.hpp"
#include "util/channel.hpp"
#include "util/numbers.hpp"

namespace wrapper {

namespace {

// The compiler's notice that it wrote an artifact (the metadata file first).
constexpr std::string_view kArtifactAnnouncement = R"("$message_type":"artifact")";

struct Output {
  std::string forwarded;
  std::string held_back;
  bool artifact_seen = false;
};
using Finished = util::IoResult<platform::ExitStatus>;
using Message = std::variant<Finished, Output>;

void show(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

bool contains_announcement(std::string_view bytes) {
  return bytes.find(kArtifactAnnouncement) != std::string_view::npos;
}

// Reads the child's standard error to its end and sends what it saw.
void read_stderr(platform::UniqueFd fd, RunMode mode, util::Channel<Message>::Sender sender) {
  Output output;
  std::string line;
  char buffer[16384];
  for (;;) {
    auto n = platform::read_some(fd.get(), buffer, sizeof buffer);
    if (!n || *n == 0) break;
    std::string_view piece(buffer, *n);
    switch (mode) {
      case RunMode::Plain:
        show(piece);
        output.forwarded.append(piece);
        break;
      case RunMode::Driver:
        line.append(piece);
        for (std::size_t end; (end = line.find('\n')) != std::string::npos;) {
          std::string_view complete(line.data(), end + 1);
          if (complete.front() == '{') {
            show(complete);
            output.forwarded.append(complete);
            if (contains_announcement(complete)) output.artifact_seen = true;
          } else {
            output.held_back.append(complete);
          }
          line.erase(0, end + 1);
        }
        break;
      case RunMode::Relink:
        output.held_back.append(piece);
        break;
    }
  }
  output.held_back.append(line);
  if (mode == RunMode::Relink) output.artifact_seen = contains_announcement(output.held_back);
  sender.send(std::move(output));
}

}  // namespace

platform::Command driver_command(const std::optional<fs::path>& keep_objects, bool unstable,
                                 const std::string& compiler, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& driver) {
  platform::Command command(driver ? driver->string() : compiler, args);
  if (driver) {
    command.set_env("ZELKO_DRIVER_INTERFACE_HASH", "1");
    if (keep_objects)
      command.set_env("ZELKO_DRIVER_KEEP_OBJECTS", keep_objects->string());
    else
      command.remove_env("ZELKO_DRIVER_KEEP_OBJECTS");
  }
  if (unstable) command.set_env("RUSTC_BOOTSTRAP", "1");
  return command;
}

std::vector<int> jobserver_fds(std::string_view makeflags) {
  std::vector<int> fds;
  for (std::string_view option : {"--jobserver-auth=", "--jobserver-fds="}) {
    std::size_t at = makeflags.rfind(option);
    if (at == std::string_view::npos) continue;
    std::string_view value = makeflags.substr(at + option.size());
    value = value.substr(0, value.find(' '));
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) continue;
    auto read = util::parse_integer<int>(value.substr(0, comma));
    auto write = util::parse_integer<int>(value.substr(comma + 1));
    if (read && write && *read > 2 && *write > 2) fds = {*read, *write};
    break;
  }
  return fds;
}

void keep_jobserver(platform::Command& command, const std::optional<std::string>& makeflags) {
  if (!makeflags) return;
  for (int fd : jobserver_fds(*makeflags))
    if (platform::is_open_descriptor(fd)) command.inherit_fds.push_back(fd);
}

util::IoResult<platform::ExitStatus> run_plain(platform::Command command) { return proc::spawn_and_wait(command); }

util::IoResult<RunResult> spawn_with_ready(platform::Command command, RunMode mode) {
  auto [sender, receiver] = util::Channel<Message>::make();
  command.remove_env("ZELKO_DRIVER_READY_FD");
  command.err.kind = platform::Stdio::Pipe;
  // Neither thread is joined: a grandchild that keeps the pipe open must not
  // hold this process past the wait below.
  std::thread([command = std::move(command), mode, sender = std::move(sender)]() mutable {
    auto reader_sender = sender;
    auto status = proc::spawn_and_wait(command, [&](platform::Child& child) {
      if (child.stderr_fd.get() < 0) return;
      std::thread(read_stderr, std::move(child.stderr_fd), mode, std::move(reader_sender)).detach();
    });
    reader_sender.reset();
    sender.send(Finished(std::move(status)));
  }).detach();

  std::optional<Output> output;
  std::optional<Finished> finished;
  while (!finished) {
    auto message = receiver.recv();
    if (!message) break;
    if (auto* out = std::get_if<Output>(&*message))
      output = std::move(*out);
    else
      finished = std::move(std::get<Finished>(*message));
  }
  if (!finished) return util::io_fail(std::make_error_code(std::errc::broken_pipe));
  if (!*finished) return util::io_fail(finished->error());
  if (!output) {
    if (auto message = receiver.recv_for(std::chrono::seconds(5)))
      if (auto* out = std::get_if<Output>(&*message)) output = std::move(*out);
  }
  RunResult result;
  result.status = **finished;
  if (output) {
    result.forwarded = std::move(output->forwarded);
    result.held_back = std::move(output->held_back);
    result.artifact_seen = output->artifact_seen;
  }
  return result;
}

}  // namespace wrapper
