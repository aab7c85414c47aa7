#pragma once
// The proxy the client takes from the environment: the first variable that
// holds an address curl can use.

#include <optional>
#include <string>

namespace net {

std::optional<std::string> proxy_from_env();

}  // namespace net
