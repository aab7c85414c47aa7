#include "platform/env.hpp"

#include <cstring>

extern char** environ;

namespace platform {

std::vector<std::string> env_names_with_prefix(std::string_view prefix) {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.data(), prefix.size()) != 0) continue;
    const char* eq = std::strchr(*e, '=');
    names.emplace_back(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
  }
  return names;
}

}  // namespace platform
