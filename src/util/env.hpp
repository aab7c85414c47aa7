#pragma once
// The process's environment as the modules read it.

#include <optional>
#include <string>

namespace util {

// The value of an environment variable when it is set (possibly empty).
std::optional<std::string> env_var(const char* name);
// The value when set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// The variables by which continuous-integration services announce themselves.
inline constexpr const char* kCiVariables[] = {"CI",       "GITHUB_ACTIONS", "GITLAB_CI",       "BUILDKITE",
                                               "JENKINS_URL", "TF_BUILD",    "TEAMCITY_VERSION"};

// True when one of them is set to something other than "", "0" or "false".
bool is_ci();

}  // namespace util
