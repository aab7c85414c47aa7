#include "proc.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/file_io.hpp"
#include "util/unicode.hpp"

namespace proc {
namespace {

// What this process wrote before the child starts must come out before the
// child's own output on a shared stream.
void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

util::IoResult<platform::ExitStatus> spawn_and_wait(const platform::Command& command,
                                                    const std::function<void(platform::Child&)>& action) {
  flush_standard_streams();
  auto child = platform::spawn(command);
  if (!child) return tl::unexpected(child.error());
  if (action) action(*child);
  return platform::wait(*child);
}

util::IoResult<platform::Output> run_captured(platform::Command command) {
  command.in = {platform::Stdio::Null};
  command.out = {platform::Stdio::Pipe};
  command.err = {platform::Stdio::Pipe};
  auto child = platform::spawn(command);
  if (!child) return tl::unexpected(child.error());
  return platform::wait_with_output(*child);
}

std::error_code run_and_exit(const platform::Command& command) {
  auto status = spawn_and_wait(command);
  if (!status) return status.error();
  exit_with_status(*status);
}

std::error_code exec(const platform::Command& command) {
  flush_standard_streams();
  return platform::exec(command);
}

void exit_with_status(std::optional<int> code) {
  // A code outside one byte would be cut to its low byte, which may read as
  // success (256 becomes 0): such a code ends the process as a plain failure.
  int status = code && *code >= 0 && *code <= 255 ? *code : 1;
  flush_standard_streams();
  std::exit(status);
}

void exit_with_status(const platform::ExitStatus& status) { exit_with_status(status.shell_code()); }

util::IoResult<platform::UniqueFd> open_log(const fs::path& path) {
  return platform::open_output(path, platform::OutputMode::Truncate);
}

util::IoResult<void> spawn_detached(platform::Command command, int log_fd) {
  command.in = {platform::Stdio::Null};
  // Both streams are copies of one open file, so they share its position and
  // neither overwrites what the other wrote.
  command.out = {platform::Stdio::Fd, log_fd};
  command.err = {platform::Stdio::Fd, log_fd};
  command.detached = true;
  auto child = platform::spawn(command);
  if (!child) return tl::unexpected(child.error());
  return {};
}

bool is_process_alive(std::uint32_t pid) { return platform::is_process_running(pid); }

util::IoResult<std::vector<ProcessEntry>> list_processes() {
  auto entries = platform::list_processes();
  if (!entries) return entries;
  // The kernel keeps a name's bytes as the program gave them.
  for (auto& entry : *entries) entry.name = util::to_valid_utf8(entry.name);
  return entries;
}

}  // namespace proc
