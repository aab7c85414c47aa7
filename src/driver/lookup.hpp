#pragma once
// Finding the built driver for a compiler, and the reports of the units it
// failed on: all a compiler run needs of the driver, so a wrapper process
// links nothing of its build.

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/env.hpp"
#include "util/error.hpp"

namespace engine {
struct CompilerProbe;
}

namespace driver {

namespace fs = std::filesystem;

// The driver's file name in its directory.
fs::path driver_file_name();

// The built driver for the probed compiler, when there is one: a regular
// file, never a link.
std::optional<fs::path> driver_exe(const fs::path& cache_dir, const engine::CompilerProbe& probe);

// The built driver for the compiler at `compiler`, probing it first (its
// answers remembered in the cache's memo); nothing when the probe fails or
// no driver is built. `env` gives the PATH the compiler is probed with.
std::optional<fs::path> driver_for_compiler(const fs::path& cache_dir, const fs::path& compiler,
                                            const util::Environment& env);

// Whether the driver failed on the unit `name` before: such a unit is
// compiled by the compiler itself from then on.
bool failure_report_exists(const fs::path& driver, std::string_view name);
// Keeps what the driver printed when it failed on the unit `name`, beside
// the driver; the report's path.
util::Result<fs::path> keep_failure_report(const fs::path& driver, std::string_view name, std::string_view bytes);

}  // namespace driver
