#pragma once
// Finding the built driver for a compiler: all a compiler run needs of the
// driver, so a wrapper process links nothing of the session's settings.

#include <filesystem>
#include <optional>

namespace engine {
struct CompilerProbe;
}

namespace driver {

namespace fs = std::filesystem;

// The built driver for the probed compiler, when there is one.
std::optional<fs::path> driver_exe(const engine::CompilerProbe& probe);

// The built driver for the compiler at `compiler`, probing it first (its
// answers remembered in `memo_dir`); nothing when the probe fails or no driver
// is built.
std::optional<fs::path> driver_for_compiler(const fs::path& memo_dir, const fs::path& compiler);

}  // namespace driver
