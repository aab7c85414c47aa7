#pragma once
// The proxy the client takes from the environment: the first variable that
// holds an address curl can use.

#include <optional>
#include <string>

#include "util/env.hpp"

namespace net {

std::optional<std::string> proxy_from_env(const util::Environment& env);

}  // namespace net
