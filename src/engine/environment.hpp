#pragma once
// The environment entries every child of an engine gets.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolchain/installed.hpp"

namespace engine {

// What this process inherited that the entries depend on.
struct InheritedEnv {
  std::optional<std::string> path;
  std::optional<std::string> rustc;
  std::optional<std::string> rustdoc;
  std::optional<std::string> outer_engine;  // ZELKO_ENGINE
};

std::vector<std::pair<std::string, std::string>> environment_entries(const std::filesystem::path& home,
                                                                     const toolchain::ResolvedToolchain& toolchain,
                                                                     const std::filesystem::path& engine_program,
                                                                     const InheritedEnv& inherited);

}  // namespace engine
