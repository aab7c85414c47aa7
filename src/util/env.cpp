#include "util/env.hpp"

#include "platform/env.hpp"

namespace util {

Environment::Environment(std::vector<std::pair<std::string, std::string>> entries) : entries_(std::move(entries)) {
  for (const auto& [name, value] : entries_) vars_.emplace(name, value);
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

std::vector<std::string> Environment::names_with_prefix(std::string_view prefix) const {
  std::vector<std::string> names;
  for (const auto& entry : entries_)
    if (entry.first.starts_with(prefix)) names.push_back(entry.first);
  return names;
}

Environment process_environment() { return Environment(platform::env_entries()); }

bool is_ci(const Environment& env) {
  for (const char* name : kCiVariables) {
    auto value = env.var(name);
    if (value && !value->empty() && *value != "0" && *value != "false") return true;
  }
  return false;
}

bool is_ci() { return is_ci(process_environment()); }

}  // namespace util
