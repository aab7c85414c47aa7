#pragma once
// The process's environment as the modules read it.

#include <optional>
#include <string>

namespace util {

// The value of an environment variable when it is set (possibly empty).
std::optional<std::string> env_var(const char* name);
// The value when set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// True when a continuous-integration service runs the process.
bool is_ci();

}  // namespace util
