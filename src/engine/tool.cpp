// The engine of a tool role: the toolchain part only, with the component that
// provides the tool.

#include "engine/engine.hpp"

namespace engine {

namespace {

// Maps a tool name to the toolchain component that ships it; cargo, rustc, rustdoc and the
// debugger wrappers get no component, so their request asks for none.
std::optional<std::string> component_of(std::string_view tool) {
  if (tool == "rustfmt" || tool == "cargo-fmt") return "rustfmt";
  if (tool == "cargo-clippy" || tool == "clippy-driver") return "clippy";
  if (tool == "cargo-miri") return "miri";
  if (tool == "rust-analyzer") return "rust-analyzer";
  return std::nullopt;
}

// A default request carrying at most one component: the one component_of names for this tool.
toolchain::ToolchainRequest tool_request(std::string_view tool) {
  toolchain::ToolchainRequest request;
  if (auto component = component_of(tool)) request.components.push_back(*component);
  return request;
}

}  // namespace

// Resolves the engine through toolchain_environment with that request, so fetching the tool's
// component is left to the toolchain step and shows up in its report.
util::Result<Engine> tool_component(const util::Layout& layout, const util::Environment& env, std::string_view name,
                                    std::optional<std::string_view> override_name, const fs::path& dir,
                                    const config::EffectiveSettings& settings, Report& report) {
  return toolchain_environment(layout, env, dir, override_name, tool_request(name), settings, report);
}

// The same request passed to ready_toolchain_environment, which takes no settings or report; any
// empty result comes straight from that call.
std::optional<Engine> ready_tool_component(const util::Layout& layout, const util::Environment& env,
                                           std::string_view name, std::optional<std::string_view> override_name,
                                           const fs::path& dir) {
  return ready_toolchain_environment(layout, env, dir, override_name, tool_request(name));
}

}  // namespace engine
