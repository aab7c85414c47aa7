#pragma once
// Running the compiler, an inner wrapper or the compiler driver: plainly, with
// every stream inherited, or captured, its standard error piped through this
// process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace wrapper {

namespace fs = std::filesystem;

enum class RunMode : std::uint8_t { Plain = 0, Driver = 1, Relink = 2 };

// A captured run: the child's end and its standard error, split into what was
// shown and what was held back.
struct RunResult {
  platform::ExitStatus status;
  std::string forwarded;
  std::string held_back;
  bool artifact_seen = false;
  bool early_exit = false;
};

// The compiler or the driver, with the environment the run needs; the
// compiler path is not passed to a driver.
platform::Command driver_command(const std::optional<fs::path>& keep_objects, bool unstable,
                                 const std::string& compiler, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& driver);
// Runs the command with its standard error piped through this process.
util::IoResult<RunResult> spawn_with_ready(platform::Command command, RunMode mode);
// All streams inherited; the exit status or the error of starting it.
util::IoResult<platform::ExitStatus> run_plain(platform::Command command);
// The two descriptors of Cargo's jobserver that CARGO_MAKEFLAGS names
// ("--jobserver-auth=R,W", or the older "--jobserver-fds=R,W"), the last
// one given; none for a named pipe ("fifo:PATH") or anything else.
std::vector<int> jobserver_fds(std::string_view makeflags);
// Cargo hands its jobserver to the compiler as two inherited descriptors
// named in CARGO_MAKEFLAGS (`makeflags`); a compiler started here must get
// them too, or it warns that the build environment is misconfigured and runs
// unlimited.
void keep_jobserver(platform::Command& command, const std::optional<std::string>& makeflags);

}  // namespace wrapper
