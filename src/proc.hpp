#pragma once
// Child and detached processes: running a child to its end, handing its exit
// status on as this process's own, starting the program itself in the
// background with a log, and looking at the other running processes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace proc {

namespace fs = std::filesystem;

using ProcessEntry = platform::ProcessEntry;

// Starts the command, calls `action` once with the started child (to take its
// pipes, start readers or hand it a lock), then waits for the child to end.
// What the child writes meanwhile to a pipe the action left is dropped.
util::IoResult<platform::ExitStatus> spawn_and_wait(const platform::Command& command,
                                                    const std::function<void(platform::Child&)>& action = {});

// Runs the command with the null device as its input and both of its output
// streams captured, and waits for it: for the programs asked a question.
util::IoResult<platform::Output> run_captured(platform::Command command);

// Runs the command with the streams it has, waits for it and ends this process
// with the child's status. Returns only the error of starting or waiting.
std::error_code run_and_exit(const platform::Command& command);

// Replaces this process with the command's program (platform::exec), after
// what it wrote is out. Returns only the error of starting the program.
std::error_code exec(const platform::Command& command);

// Ends this process with the code, or with 1 when there is none. Codes a
// process cannot exit with here (outside 0..255) end it with 1 as well.
[[noreturn]] void exit_with_status(std::optional<int> code);

// Ends this process as a shell would report the child's end: its exit code,
// or 128 + the number of the signal that killed it.
[[noreturn]] void exit_with_status(const platform::ExitStatus& status);

// Opens a background run's log anew (created when missing, emptied when
// present), so that it holds the output of the latest run only. The caller
// keeps it open until `spawn_detached` has started the run.
util::IoResult<platform::UniqueFd> open_log(const fs::path& path);

// Starts the command in the background, outliving this process: standard
// input from the null device, standard output and error into the open log
// `log_fd` (which stays the caller's), a session of its own, the lowest
// priority, and no descriptor of this process but those the command hands on.
util::IoResult<void> spawn_detached(platform::Command command, int log_fd);

// Whether a process with this id runs (0 never does).
bool is_process_alive(std::uint32_t pid);

// Every running process; callers looking for others drop their own id.
util::IoResult<std::vector<ProcessEntry>> list_processes();

}  // namespace proc
