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

#include "builddir/builddir.hpp"
#include "config/config.hpp"
#include "platform/process.hpp"
#include "resolve/resolve.hpp"
#include "toolchain/choice.hpp"
#include "toolchain/engine_report.hpp"
#include "toolchain/ensure.hpp"
#include "toolchain/installed.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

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

util::Result<Engine> engine_for_dir(const util::Layout& layout, const util::Environment& env,
                                    const resolve::CargoInvocation& invocation, const fs::path& cwd,
                                    const config::EffectiveSettings& settings, Report& report);
util::Result<Engine> toolchain_environment(const util::Layout& layout, const util::Environment& env,
                                           const fs::path& dir, std::optional<std::string_view> override_name,
                                           const toolchain::ToolchainRequest& request,
                                           const config::EffectiveSettings& settings, Report& report);
// The toolchain environment when everything it needs is in place, found
// without a lock or a write (but for the hourly use marker): nothing when
// toolchain_environment has something to install, repair or say.
std::optional<Engine> ready_toolchain_environment(const util::Layout& layout, const util::Environment& env,
                                                  const fs::path& dir, std::optional<std::string_view> override_name,
                                                  const toolchain::ToolchainRequest& request);
// The toolchain environment of a tool role, asking for the component that
// provides the tool.
util::Result<Engine> tool_component(const util::Layout& layout, const util::Environment& env, std::string_view name,
                                    std::optional<std::string_view> override_name, const fs::path& dir,
                                    const config::EffectiveSettings& settings, Report& report);
// The same when it is ready as it is (ready_toolchain_environment).
std::optional<Engine> ready_tool_component(const util::Layout& layout, const util::Environment& env,
                                           std::string_view name, std::optional<std::string_view> override_name,
                                           const fs::path& dir);

platform::Command cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                const resolve::CargoInvocation& invocation);
platform::Command upstream_cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                         const resolve::CargoInvocation& invocation);
platform::Command tool_command(const Engine& engine, std::string_view name);

}  // namespace engine
