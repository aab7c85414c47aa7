#pragma once
// The compiler driver that gives early cut-off: whether a session wants it,
// and its preparation. Building it comes later; until then no compiler has a
// driver and every unit is compiled by the compiler itself.

#include <filesystem>
#include <optional>
#include <string_view>

#include "config/config.hpp"

namespace driver {

namespace fs = std::filesystem;

// True when `mode` is "fast", `cache.artifacts` "on" and `fast.early-cutoff` "auto".
bool wants_driver(const config::EffectiveSettings& settings);

// Makes sure the driver for `compiler` is built; nothing when there is none.
std::optional<fs::path> prepare(const fs::path& compiler);

}  // namespace driver
