#pragma once
// The compiler driver that gives early cut-off: the toolchain's own compiler
// with this program's callbacks, built once per toolchain from the Cargo
// project the program carries. Whether a session wants it, building it under
// a per-driver lock, recording why it could not be built, and telling the
// user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "driver/status.hpp"
#include "engine/probe.hpp"
#include "platform/process.hpp"
#include "util/env.hpp"
#include "util/layout.hpp"

namespace driver {

namespace fs = std::filesystem;

// True when `mode` is "fast", `cache.artifacts` "on" and `fast.early-cutoff` "auto".
bool wants_driver(const config::EffectiveSettings& settings);

struct Ready {
  fs::path driver;
};
struct Built {
  fs::path driver;
  std::string release;
};
struct FailedNow {
  DriverStatus status;
};
struct FailedBefore {
  DriverStatus status;
};
struct Error {
  std::string message;
};
using DriverOutcome = std::variant<Ready, Built, FailedNow, FailedBefore, Error>;

// What a build needs besides the compiler: where the home and the cache are,
// and the caller's settings, whose distribution server the compiler libraries
// come from unless the workspace chose it (nothing: the home's settings).
struct BuildContext {
  const util::Layout& layout;
  const util::Environment& env;
  const config::EffectiveSettings* settings = nullptr;
};

// Makes sure the driver for `compiler` exists, building it once per driver
// directory however many processes ask; `retry` builds again although an
// earlier failure is recorded.
DriverOutcome ensure_built(const BuildContext& context, const fs::path& compiler, bool retry);
// The same, for a caller that has probed `compiler` already.
DriverOutcome ensure_built(const BuildContext& context, const fs::path& compiler, const engine::CompilerProbe& probe,
                           bool retry);

// The driver for `compiler`, built when needed, with a transient line while
// it builds and a status line for the outcome; nothing when there is none to
// use.
std::optional<fs::path> prepare(const BuildContext& context, const fs::path& compiler);
void report_build(const DriverOutcome& outcome, std::uint64_t elapsed_ns);
// The same with the user's home `env` names.
void report_build(const DriverOutcome& outcome, std::uint64_t elapsed_ns, const util::Environment& env);
// One line that sums up a build error: its first line, the first compiler
// error and how many more followed.
std::string build_failure_summary(std::string_view error);

// A command for `program` whose PATH leads with the compiler's toolchain
// `bin`, where the driver finds the compiler libraries.
platform::Command command_with_toolchain_path(const fs::path& program, const fs::path& compiler);
platform::Command command_with_toolchain_path(const fs::path& program, const fs::path& compiler,
                                              const util::Environment& env);

}  // namespace driver
