#pragma once
// Where a session writes its report when `measurement.report` asks for one.

#include <string>
#include <string_view>

namespace session {

// `measurement.report` with every "{session}" replaced by the session id.
std::string expand_session_placeholder(std::string_view report, std::string_view session_id);

}  // namespace session
