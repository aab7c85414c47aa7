// The session's side of the driver: whether its settings ask for one, and
// having it built before the build starts.

#include "driver/driver.hpp"

namespace driver {

bool wants_driver(const config::EffectiveSettings& settings) {
  return config::get_text(settings, "mode") == "fast" && config::get_text(settings, "cache.artifacts") == "on" &&
         config::get_text(settings, "fast.early-cutoff") == "auto";
}

std::optional<fs::path> prepare(const fs::path&) { return std::nullopt; }

}  // namespace driver
