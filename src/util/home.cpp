#include "util/home.hpp"

#include "platform/fs.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace util {

namespace fs = std::filesystem;

namespace {

// The variable that names the user's home: HOME, or USERPROFILE when HOME is unset.
std::optional<std::string> user_home_value(const Environment& env) {
  if (auto home = env.var("HOME")) return home;
  return env.var("USERPROFILE");
}

}  // namespace

fs::path home_dir(const Environment& env) {
  if (auto home = env.nonempty("ZELKO_HOME")) return fs::path(*home);
  if (auto user = user_home_value(env); user && !user->empty()) return fs::path(*user) / ".zelko";
  return platform::temp_dir() / "zelko";
}

fs::path home_dir() { return home_dir(process_environment()); }

std::optional<fs::path> user_home_dir(const Environment& env) {
  auto user = user_home_value(env);
  if (!user || user->empty()) return std::nullopt;
  return fs::path(*user);
}

std::optional<fs::path> user_home_dir() { return user_home_dir(process_environment()); }

std::string display_home_relative(const fs::path& path) { return display_home_relative(path, process_environment()); }

std::string display_home_relative(const fs::path& path, const Environment& env) {
  if (auto home = user_home_dir(env)) {
    auto h = home->begin();
    auto p = path.begin();
    while (h != home->end()) {
      if (h->empty()) {  // a trailing separator on the home
        ++h;
        continue;
      }
      if (p == path.end() || *h != *p) break;
      ++h;
      ++p;
    }
    if (h == home->end()) {
      std::string rest;
      for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!rest.empty()) rest += '/';
        rest += os_to_string_lossy(*p);
      }
      return "~/" + rest;
    }
  }
  return os_to_string_lossy(path);
}

}  // namespace util
