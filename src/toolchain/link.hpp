#pragma once
// The program started as Cargo: a hard link of an installed toolchain's cargo
// named .zelko-engine, so that the running Cargo can be recognised.

#include <filesystem>
#include <optional>

#include "toolchain/installed.hpp"
#include "util/error.hpp"

namespace toolchain {

util::Result<std::filesystem::path> link_engine(const ResolvedToolchain& toolchain);
// The program started as Cargo when no link must be made first.
std::optional<std::filesystem::path> linked_engine(const ResolvedToolchain& toolchain);

}  // namespace toolchain
