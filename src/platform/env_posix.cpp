/*
 * Reads the environment straight from the environ array, so names and values keep the system's
 * order and bytes.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

std::vector<std::string> env_names_with_prefix(std::string_view prefix) {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    // Comparing only the prefix's length of bytes matches a prefix; an empty prefix matches every
    // entry.
    if (std::strncmp(*e, prefix.data(), prefix.size()) != 0) continue;
    const char* eq = std::strchr(*e, '=');
    names.emplace_back(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> env_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without '=' becomes a name with an empty value; only the first '=' splits, so a
    // value may hold '='.
    if (!eq)
      entries.emplace_back(*e, "");
    else
      entries.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return entries;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path current_dir(std::error_code& ec) { return std::filesystem::current_path(ec); }

}  // namespace platform
