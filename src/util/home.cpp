#include "util/home.hpp"

#include "platform/fs.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace util {

namespace fs = std::filesystem;

namespace {

// The variable that names the user's home: HOME, or USERPROFILE when HOME is unset.
std::optional<std::string> user_home_value() {
  if (auto home = env_var("HOME")) return home;
  return env_var("USERPROFILE");
}

}  // namespace

fs::path home_dir() {
  if (auto home = env_nonempty("ZELKO_HOME")) return fs::path(*home);
  if (auto user = user_home_value(); user && !user->empty()) return fs::path(*user) / ".zelko";
  return platform::temp_dir() / "zelko";
}

std::optional<fs::path> user_home_dir() {
  auto user = user_home_value();
  if (!user || user->empty()) return std::nullopt;
  return fs::path(*user);
}

std::string display_home_relative(const fs::path& path) {
  if (auto home = user_home_dir()) {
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
