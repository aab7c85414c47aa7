#pragma once
// The process's environment as the modules read it: a snapshot the front
// end's main takes once and hands down, so that a test states the variables
// a function sees as a value.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

class Environment {
 public:
  Environment() = default;
  // From (name, value) entries in the order the system lists them: the
  // first of two equal names wins, as getenv finds it.
  explicit Environment(std::vector<std::pair<std::string, std::string>> entries);

  // The value of a variable when it is set (possibly empty).
  std::optional<std::string> var(std::string_view name) const;
  // The value when set and not empty.
  std::optional<std::string> nonempty(std::string_view name) const;
  // Names that begin with `prefix` (compared byte for byte, so letter case
  // counts), in the order the system listed them.
  std::vector<std::string> names_with_prefix(std::string_view prefix) const;
  // Every entry in the order the system listed them, repeated names too.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// The running process's environment, read now.
Environment process_environment();

// The variables by which continuous-integration services announce themselves.
inline constexpr const char* kCiVariables[] = {"CI",          "GITHUB_ACTIONS", "GITLAB_CI",       "BUILDKITE",
                                               "JENKINS_URL", "TF_BUILD",       "TEAMCITY_VERSION"};

// True when one of them is set to something other than "", "0" or "false".
bool is_ci(const Environment& env);
// The same for the running process.
bool is_ci();

}  // namespace util
