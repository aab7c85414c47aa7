// What a unit read, from the dep-info file the compiler wrote beside it.

#include <algorithm>

#include <fmt/format.h>

#include "artifact_cache.hpp"
#include "platform/file_io.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "wrapper.hpp"

namespace artifact_cache {

namespace {

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

std::optional<std::string> rest_inside(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (!path.starts_with(dir)) return std::nullopt;
  std::string_view rest = path.substr(dir.size());
  if (!rest.empty() && rest.front() != '/' && dir != "/") return std::nullopt;
  return std::string(rest);
}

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

  for (auto& word : wrapper::split_dep_paths(rule->substr(rule->find(": ") + 2))) {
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
