// What a unit read, from the dep-info file the compiler wrote beside it.

#include "artifact_cache/dep_info.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact_cache/key.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace artifact_cache {

namespace {

// Prefix of the lines that record an environment variable the compiler read; the text after it is
// NAME or NAME=VALUE.
constexpr std::string_view kEnvDep = "# env-dep:";

// Sorts, then drops adjacent repeats, so a list is the same however often or in whatever order the
// dep-info names an item.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The rule line is the first that is no comment and holds ": "; the lines of
// a bare "path:" that follow it name no dependencies.
bool is_rule(std::string_view line) {
  return !(!line.empty() && line.front() == '#') && line.find(": ") != std::string_view::npos;
}

}  // namespace

fs::path dep_info_file(const CacheKey& key) { return key.out_dir / (key.stem + ".d"); }

util::Result<DepInfo> read_dep_info(const fs::path& file) {
  auto text = platform::read_file(file);
  // Bytes that are not valid UTF-8 become the same failure as an unreadable file, so callers only
  // ever see "no dep-info".
  if (text && util::to_valid_utf8(*text) != *text)
    text = util::io_fail(std::make_error_code(std::errc::illegal_byte_sequence));
  if (!text) return util::fail(fmt::format("no dep-info: {}", util::error_text(text.error())));

  DepInfo info;
  for (auto line : util::split_lines(*text)) {
    if (line.starts_with(kEnvDep)) {
      line.remove_prefix(kEnvDep.size());
      // Splits at the first "=", so a value may itself hold "=": "# env-dep:A=b=c" gives name A
      // and value "b=c".
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos)
        info.env_deps.push_back({std::string(line), std::nullopt});
      else
        info.env_deps.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
    } else if (!info.inputs && is_rule(line)) {
      // is_rule has already found ": " in this line, so this find cannot miss.
      info.inputs = split_dep_paths(line.substr(line.find(": ") + 2));
    }
  }
  return info;
}

std::vector<std::string> split_dep_paths(std::string_view text) {
  std::vector<std::string> paths;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      current += ' ';
      ++i;
    } else if (c == ' ' || c == '\t') {
      // Runs of blanks or tabs produce no empty paths.
      if (!current.empty()) paths.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) paths.push_back(std::move(current));
  return paths;
}

std::optional<std::string> rest_inside(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (!path.starts_with(dir)) return std::nullopt;
  std::string_view rest = path.substr(dir.size());
  // A match must end at a component boundary; the root "/" contains every absolute path.
  if (!rest.empty() && rest.front() != '/' && dir != "/") return std::nullopt;
  return std::string(rest);
}

util::Result<UnitInputs> unit_inputs(const DepInfo& dep_info, const CacheKey& key, std::uint64_t start_ns) {
  UnitInputs result;
  for (const auto& dep : dep_info.env_deps) result.env_deps.push_back(dep.name);
  sort_unique(result.env_deps);
  // For a non-workspace unit only the variable names are recorded; its inputs are neither checked
  // nor listed.
  if (!key.workspace_unit) return result;

  if (!dep_info.inputs) return util::fail("dep-info lists no inputs");
  for (const auto& word : *dep_info.inputs) {
    fs::path path = key.cwd / word;
    auto stat = platform::stat_path(path, true);
    if (!stat) return util::fail(fmt::format("input {} is unreadable: {}", word, util::error_text(stat.error())));
    // A file modified at or after the start may differ from what the compiler read, so the whole
    // store is refused.
    if (stat->mtime_ns >= start_ns) return util::fail(fmt::format("{} changed during the compilation", word));
    std::optional<std::string> inside;
    if (key.out_dir_env) inside = rest_inside(util::os_to_string_lossy(path), *key.out_dir_env);
    // With OUT_DIR "/t/out", the input "/t/out/gen.rs" is recorded as "<OUT_DIR>/gen.rs"; any
    // other input is kept as written.
    result.inputs.push_back(inside ? "<OUT_DIR>" + *inside : word);
  }
  sort_unique(result.inputs);
  return result;
}

}  // namespace artifact_cache
