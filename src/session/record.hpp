#pragma once
// The session record (`sessions/<id>.json`) of the command that just ran,
// with its secrets hidden and the workspace's paths shown as $WORKSPACE.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "resolve/resolve.hpp"
#include "session/runner.hpp"
#include "store/session_record.hpp"
#include "util/redact.hpp"

namespace session {

store::SessionRecord build_session_record(const SessionContext& context, const CargoRunResult& run,
                                          std::string_view state, const std::vector<std::string>& notes,
                                          const util::RedactionRules& rules,
                                          const std::optional<std::string>& cargo_messages_file);

// `cargo` and Cargo's arguments as the record shows them: as text, secrets
// and paths redacted; an alias of `login` as the login it runs.
boost::json::array redacted_command_line(const std::vector<std::string>& argv,
                                         const resolve::CargoInvocation& invocation, const util::RedactionRules& rules);

}  // namespace session
