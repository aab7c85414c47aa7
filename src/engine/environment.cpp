#include "engine/environment.hpp"

#include "platform/fs.hpp"
#include "program_command.hpp"
#include "util/paths.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `dir`, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

// An entry is kept unless it is the user's own: set, not empty, and outside
// the outer engine this process runs inside.
bool replaces_inherited(const std::optional<std::string>& value, const std::optional<std::string>& outer) {
  if (!value || value->empty()) return true;
  return outer && is_within(fs::path(*value), fs::path(*outer));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> environment_entries(const fs::path& home,
                                                                     const toolchain::ResolvedToolchain& toolchain,
                                                                     const fs::path& engine_program,
                                                                     const InheritedEnv& inherited) {
  std::vector<std::pair<std::string, std::string>> env;
  fs::path bin = home / "bin";
  fs::path tool_bin = toolchain.dir / "bin";
  env.emplace_back("CARGO_HOME", util::os_to_string_lossy(home / "cargo"));
  env.emplace_back("RUSTUP_TOOLCHAIN", toolchain.name);
  env.emplace_back("CARGO_CACHE_AUTO_CLEAN_FREQUENCY", "never");
  env.emplace_back("ZELKO_ENGINE", util::os_to_string_lossy(toolchain.dir));
  if (replaces_inherited(inherited.rustc, inherited.outer_engine))
    env.emplace_back("RUSTC", util::os_to_string_lossy(toolchain::tool_path(toolchain.dir, "rustc")));
  if (replaces_inherited(inherited.rustdoc, inherited.outer_engine))
    env.emplace_back("RUSTDOC", util::os_to_string_lossy(toolchain::tool_path(toolchain.dir, "rustdoc")));

  std::vector<std::string> entries{util::os_to_string_lossy(bin)};
  if (inherited.path) {
    std::optional<fs::path> outer_bin;
    if (inherited.outer_engine) outer_bin = fs::path(*inherited.outer_engine) / "bin";
    for (const auto& entry : platform::split_path_list(*inherited.path)) {
      fs::path p{entry};
      if (same_path(p, bin) || same_path(p, tool_bin) || (outer_bin && same_path(p, *outer_bin))) continue;
      entries.push_back(entry);
    }
  }
  entries.push_back(util::os_to_string_lossy(tool_bin));
  if (auto joined = join_path_list(entries)) env.emplace_back("PATH", *joined);

  if (engine_program != toolchain::tool_path(toolchain.dir, "cargo"))
    env.emplace_back("CARGO", util::os_to_string_lossy(util::exe_candidates(bin, "cargo").front()));
  return env;
}

}  // namespace engine
