#pragma once
// The engine: what a directory's Cargo and toolchain programs run with. It
// fixes the toolchain (installing it on first use), the program started as
// Cargo, the environment entries every child gets, Cargo's configuration,
// the workspace and the build directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builddir.hpp"
#include "config.hpp"
#include "platform/process.hpp"
#include "resolve.hpp"
#include "toolchain/choice.hpp"
#include "toolchain/ensure.hpp"
#include "toolchain/mod.hpp"
#include "toolchain/record.hpp"
#include "util/error.hpp"

namespace engine {

namespace fs = std::filesystem;

struct Engine {
  toolchain::ResolvedToolchain toolchain;
  resolve::EffectiveCargoConfig cargo_config;
  std::vector<std::string> build_targets;
  fs::path engine_program;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> channel_key;
  std::optional<fs::path> workspace_root;
  std::optional<builddir::BuildDirChoice> target_dir;
  toolchain::ChoiceSource source;
};

// The tool names of <home>/bin, in the order they are made.
inline constexpr std::string_view kShimNames[] = {
    "cargo",         "rustc",         "rustdoc",  "rustfmt",  "cargo-fmt",   "cargo-clippy",
    "clippy-driver", "rust-analyzer", "rust-gdb", "rust-gdbgui", "rust-lldb", "cargo-miri"};

util::Result<Engine> engine_for_dir(const resolve::CargoInvocation& invocation, const fs::path& cwd,
                                    const config::EffectiveSettings& settings);
util::Result<Engine> toolchain_environment(const fs::path& dir, std::optional<std::string_view> override_name,
                                           const toolchain::ToolchainRequest& request,
                                           const config::EffectiveSettings& settings);

platform::Command cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                const resolve::CargoInvocation& invocation);
platform::Command upstream_cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                         const resolve::CargoInvocation& invocation);
platform::Command tool_command(const Engine& engine, std::string_view name);
platform::Command toolchain_program_command(const fs::path& program);

// A compiler's -vV text and its sysroot, asked once per compiler file.
struct CompilerProbe {
  std::string version_text;
  fs::path sysroot;
};
util::Result<CompilerProbe> probe_compiler(const fs::path& compiler);

// The environment entries of a toolchain, given what this process inherited.
struct InheritedEnv {
  std::optional<std::string> path;
  std::optional<std::string> rustc;
  std::optional<std::string> rustdoc;
  std::optional<std::string> outer_engine;  // ZELKO_ENGINE
};
std::vector<std::pair<std::string, std::string>> environment_entries(const fs::path& home,
                                                                     const toolchain::ResolvedToolchain& toolchain,
                                                                     const fs::path& engine_program,
                                                                     const InheritedEnv& inherited);

// Re-makes missing shims in <home>/bin from the running program, when the
// Cargo shim is missing. Never fails: a build goes on without them.
void repair_shims(const fs::path& home);

// The toolchain environment of a tool role, asking for the component that
// provides the tool.
util::Result<Engine> tool_component(std::string_view name, std::optional<std::string_view> override_name,
                                    const fs::path& dir, const config::EffectiveSettings& settings);

}  // namespace engine

namespace toolchain {

// The program started as Cargo: a hard link of an installed toolchain's cargo
// named .zelko-engine, so that the running Cargo can be recognised.
util::Result<fs::path> link_engine(const ResolvedToolchain& toolchain);

enum class UpdateStart { NotStarted, Started };
// Starts the daily background update of a channel when it is due.
util::Result<UpdateStart> start_background_update(const fs::path& home, const std::string& key,
                                                  const fs::path& program, std::string_view auto_update);

std::optional<ToolchainRecord> installed_record_of(const ResolvedToolchain& toolchain);

}  // namespace toolchain
