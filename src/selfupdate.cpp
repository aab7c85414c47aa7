#include "selfupdate.hpp"

namespace selfupdate {

std::optional<std::string> show_update_notice(const config::EffectiveSettings&) { return std::nullopt; }

void spawn_background_check(const config::EffectiveSettings&, const std::filesystem::path&) {}

}  // namespace selfupdate
