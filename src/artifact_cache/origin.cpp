#include "artifact_cache/origin.hpp"

#include <filesystem>

#include "util/home.hpp"

namespace artifact_cache {

namespace fs = std::filesystem;

namespace {

// Compares component by component and skips empty components on both sides, so a trailing
// separator in either path does not spoil the match.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

bool input_origin(std::string_view text) {
  if (text.find("/lib/rustlib/") != std::string_view::npos) return true;
  fs::path path(text);
  fs::path home = util::home_dir();
  for (const fs::path& under : {home / "cargo" / "registry", home / "cargo" / "git", home / "toolchains"})
    if (has_prefix(path, under)) return true;
  return false;
}

std::vector<std::string> split_dep_info_paths(std::string_view text) {
  std::vector<std::string> paths;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a backslash followed by a blank is an escape; any other backslash is kept as part of
    // the path.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      current += ' ';
      ++i;
    } else if (c == ' ' || c == '\t') {
      if (!current.empty()) paths.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Runs of blanks or tabs produce no empty paths, and the last path needs no trailing blank.
  if (!current.empty()) paths.push_back(std::move(current));
  return paths;
}

}  // namespace artifact_cache
