#include "util/env.hpp"

#include "platform/env.hpp"

namespace util {

Environment::Environment(std::vector<std::pair<std::string, std::string>> entries) {
  for (auto& [name, value] : entries) vars_.emplace(std::move(name), std::move(value));
}

std::optional<std::string> Environment::var(std::string_view name) const {
  auto found = vars_.find(name);
  if (found == vars_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Environment::nonempty(std::string_view name) const {
  auto value = var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Environment process_environment() { return Environment(platform::env_entries()); }

std::optional<std::string> env_var(const char* name) { return platform::env_value(name); }

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_ci(const Environment& env) {
  for (const char* name : kCiVariables) {
    auto value = env.var(name);
    if (value && !value->empty() && *value != "0" && *value != "false") return true;
  }
  return false;
}

bool is_ci() { return is_ci(process_environment()); }

}  // namespace util
