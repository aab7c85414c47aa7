#include "util/env.hpp"

#include <cstdlib>

namespace util {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_ci() {
  for (const char* name : kCiVariables) {
    auto value = env_var(name);
    if (value && !value->empty() && *value != "0" && *value != "false") return true;
  }
  return false;
}

}  // namespace util
