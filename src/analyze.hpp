#pragma once
// Build analysis: what the commands that show a run's records need of it.

#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "config.hpp"

namespace analyze {

// A copy of a record with the workspace root shown as $WORKSPACE and, while
// `security.redact-path-home` is true, the program's Cargo home, the cache,
// the program home and the user's home as their placeholders.
boost::json::value redact_record_paths(const boost::json::value& record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings);

}  // namespace analyze
