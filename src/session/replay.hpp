#pragma once
// The key under which a session's whole build is stored for replay.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/env.hpp"

namespace engine {
struct Engine;
}

namespace session {

// The whole-build key of Cargo's final argument list run for the directory
// with the engine's toolchain and environment.
std::optional<std::string> prebuilt_key(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                        const engine::Engine& engine);
// The same with the variables of `env`.
std::optional<std::string> prebuilt_key(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                        const engine::Engine& engine, const util::Environment& env);

}  // namespace session
