// What a unit read, from the dep-info file the compiler wrote beside it.

#include <algorithm>

#include <fmt/format.h>

#include "artifact_cache.hpp"
#include "artifact_cache/origin.hpp"
#include "platform/file_io.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace artifact_cache {

namespace {

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The rest of `path` after `dir`, when `dir`'s components begin it (a file
// "output" beside "out" is not inside "out").
std::optional<std::string> rest_inside(const std::string& path, const std::string& dir) {
  std::string_view base = dir;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (!std::string_view(path).starts_with(base)) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(base.size());
  if (!rest.empty() && rest.front() != '/' && base != "/") return std::nullopt;
  return std::string(rest);
}

}  // namespace

tl::expected<UnitInputs, std::string> read_dep_info(const CacheKey& key, std::uint64_t start_ns) {
  fs::path file = key.out_dir / (key.stem + ".d");
  auto text = platform::read_file(file);
  if (!text) return tl::unexpected(fmt::format("no dep-info: {}", text.error().message()));

  auto lines = util::split_lines(*text);

  UnitInputs result;
  for (auto line : lines) {
    if (!line.starts_with("# env-dep:")) continue;
    line.remove_prefix(10);
    result.env_deps.emplace_back(line.substr(0, line.find('=')));
  }
  sort_unique(result.env_deps);
  if (!key.workspace_unit) return result;

  auto rule = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
    return !(!line.empty() && line.front() == '#') && line.find(": ") != std::string_view::npos;
  });
  if (rule == lines.end()) return tl::unexpected(std::string("dep-info lists no inputs"));

  for (auto& word : split_dep_info_paths(rule->substr(rule->find(": ") + 2))) {
    fs::path path = key.cwd / word;
    auto stat = platform::stat_path(path, true);
    if (!stat) return tl::unexpected(fmt::format("input {} is unreadable: {}", word, stat.error().message()));
    if (stat->mtime_ns >= start_ns) return tl::unexpected(fmt::format("{} changed during the compilation", word));
    std::optional<std::string> inside;
    if (key.out_dir_env) inside = rest_inside(util::os_to_string_lossy(path), *key.out_dir_env);
    result.inputs.push_back(inside ? "<OUT_DIR>" + *inside : word);
  }
  sort_unique(result.inputs);
  return result;
}

}  // namespace artifact_cache
