#pragma once
// Active-session markers: `<home>/active/<id>.json` while a session's Cargo
// runs, so that other commands know which sessions are running. A marker
// whose process is gone is stale and goes at the next listing. Of the
// session's namespace, below the domain modules that read the markers.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/layout.hpp"

namespace session {

// The marker's path, or nothing when it could not be written (the session
// runs without one).
std::optional<std::filesystem::path> write_active_marker(const util::Layout& layout, std::string_view session_id,
                                                         const std::optional<std::filesystem::path>& workspace_root,
                                                         const std::filesystem::path& cwd);

// The markers of running sessions as read; deletes the others.
std::vector<boost::json::value> live_sessions(const util::Layout& layout);

// Whether the marker's `pid` names a running process.
bool marker_process_running(const boost::json::value& marker);

}  // namespace session
