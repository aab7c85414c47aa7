#pragma once
// The managed build directories: where a workspace builds inside the cache,
// and the workspace root a command works on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "platform/process.hpp"
#include "resolve/resolve.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"
#include "util/lock.hpp"

namespace builddir {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxVariantLength = 32;

struct BuildDirChoice {
  fs::path path;
  bool managed = false;  // the workspace's managed directory, not the user's own
  bool operator==(const BuildDirChoice&) const = default;
};

// <cache>/builds; the cache's error while it is off.
util::Result<fs::path> builds_dir(const util::Layout& layout);
// "<name>-<id>" or "<name>-<id>.<variant>".
std::string managed_dir_name(const fs::path& root, const std::optional<std::string>& variant);
util::Result<fs::path> managed_dir_path(const util::Layout& layout, const fs::path& root,
                                        const std::optional<std::string>& variant);
util::Result<std::optional<std::string>> build_variant(const config::EffectiveSettings& settings);
util::Result<std::optional<BuildDirChoice>> user_target_dir(const util::Layout& layout,
                                                            const resolve::CargoInvocation& invocation,
                                                            const fs::path& cwd,
                                                            const std::optional<fs::path>& workspace_root,
                                                            const std::optional<std::string>& variant,
                                                            const util::Environment& env);
std::vector<std::pair<std::string, std::string>> managed_dir_env(const BuildDirChoice& choice);

fs::path locate_start_dir(const resolve::CargoInvocation& invocation, const fs::path& cwd);

// What locating the workspace needs of the engine: its Cargo command for some
// arguments, and the program that command runs (for messages).
struct CargoRunner {
  std::function<platform::Command(const std::vector<std::string>&)> command;
  fs::path program;
};

// The root Cargo reports for the start directory, remembered under the cache
// (when it is on) by the state of every Cargo.toml from there up to the root.
util::Result<std::optional<fs::path>> locate_workspace_root(const util::Layout& layout, const CargoRunner& cargo,
                                                            const fs::path& start);

// The files beside a build directory: its marker, its lock, the holds of
// processes that run from it, and the record a collection leaves.
struct BuildDirMarker {
  fs::path workspace_root;
  std::uint64_t created_ns = 0;
  std::uint64_t last_used_ns = 0;
};

fs::path marker_path(const fs::path& build_dir);
fs::path lock_path(const fs::path& build_dir);
void mark_build_dir_used(const util::Layout& layout, const fs::path& build_dir, const fs::path& workspace_root);
void touch_build_dir_marker(const fs::path& builds, const fs::path& build_dir, const fs::path& workspace_root);
std::optional<BuildDirMarker> read_build_dir_marker(const fs::path& build_dir);
util::Result<util::LockFile> lock_build_dir(const fs::path& build_dir);
std::optional<std::string> take_collected_notice(const fs::path& build_dir);
// Refused when `<cache>/collected` is a link: the record goes only into the
// cache's own directory.
util::Result<void> write_collected_record(const fs::path& cache, const fs::path& build_dir,
                                          const fs::path& workspace_root, std::uint64_t bytes, std::string_view why,
                                          std::uint64_t removed_ns);
std::optional<std::pair<fs::path, std::uint64_t>> read_collected_record(const fs::path& record);
util::Result<void> hold_for_process(const fs::path& build_dir, std::uint32_t pid);
std::optional<std::pair<std::string, std::uint32_t>> parse_hold_name(std::string_view name);
bool is_held(const fs::path& build_dir);

// Who still uses a build directory, given the running processes taken once
// by the caller: a hold, a program started from it, a process working in it
// or in its workspace's checkout. Paths compare case-sensitively here.
std::optional<std::string> build_dir_user(const fs::path& build_dir,
                                          const std::vector<platform::ProcessEntry>& processes);
// The same with the user's home `env` names.
std::optional<std::string> build_dir_user(const fs::path& build_dir,
                                          const std::vector<platform::ProcessEntry>& processes,
                                          const util::Environment& env);
std::string comparable_path(const fs::path& path);
bool path_within(const fs::path& path, const fs::path& dir);
// The top of the version-control checkout that holds a workspace root, never
// above the user's home `env` names.
fs::path workspace_checkout(const fs::path& root, const util::Environment& env);

}  // namespace builddir
