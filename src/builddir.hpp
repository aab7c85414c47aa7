#pragma once
// The managed build directories: where a workspace builds inside the cache,
// and the workspace root a command works on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "platform/process.hpp"
#include "resolve.hpp"
#include "util/error.hpp"

namespace builddir {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxVariantLength = 32;

struct BuildDirChoice {
  fs::path path;
  bool managed = false;  // the workspace's managed directory, not the user's own
  bool operator==(const BuildDirChoice&) const = default;
};

util::Result<fs::path> builds_dir();
// "<name>-<id>" or "<name>-<id>.<variant>".
std::string managed_dir_name(const fs::path& root, const std::optional<std::string>& variant);
util::Result<fs::path> managed_dir_path(const fs::path& root, const std::optional<std::string>& variant);
util::Result<std::optional<std::string>> build_variant(const config::EffectiveSettings& settings);
util::Result<std::optional<BuildDirChoice>> user_target_dir(const resolve::CargoInvocation& invocation,
                                                            const fs::path& cwd,
                                                            const std::optional<fs::path>& workspace_root,
                                                            const std::optional<std::string>& variant);
std::vector<std::pair<std::string, std::string>> managed_dir_env(const BuildDirChoice& choice);

fs::path locate_start_dir(const resolve::CargoInvocation& invocation, const fs::path& cwd);

// What locating the workspace needs of the engine: its Cargo command for some
// arguments, and the program that command runs (for messages).
struct CargoRunner {
  std::function<platform::Command(const std::vector<std::string>&)> command;
  fs::path program;
};

// The root Cargo reports for the start directory, remembered under the cache
// by the state of every Cargo.toml from there up to the root.
util::Result<std::optional<fs::path>> locate_workspace_root(const CargoRunner& cargo, const fs::path& start);

}  // namespace builddir
