#pragma once
// What a build saw of its environment: a digest over every variable that
// changes how Cargo and the compiler build, and (unless the configuration
// forbids it) those variables, with secrets hidden and paths redacted.

#include <string_view>

#include <boost/json/object.hpp>

#include "util/env.hpp"
#include "util/redact.hpp"

namespace session {

// `policy` is `security.persist-environment`: only "none" leaves `vars` empty.
boost::json::object environment_snapshot(const util::RedactionRules& rules, std::string_view policy);
// The same of the variables of `env`.
boost::json::object environment_snapshot(const util::RedactionRules& rules, std::string_view policy,
                                         const util::Environment& env);

}  // namespace session
