#pragma once
// The program's own updates as a build sees them: the newer-release notice
// and the daily background check. Signed releases are not built yet, so
// neither has anything to do.

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace selfupdate {

// The notice of a newer release, when one is due; prints nothing itself.
std::optional<std::string> show_update_notice(const config::EffectiveSettings& settings);

// Starts the daily check in the background when it is due.
void spawn_background_check(const config::EffectiveSettings& settings, const std::filesystem::path& program);

}  // namespace selfupdate
