#include "prebuilt/inputs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact_cache/dep_info.hpp"
#include "inventory/layout_rules.hpp"
#include "net/file_url.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"

namespace prebuilt {
namespace {

constexpr std::string_view kPathPackage = "path+file://";

std::string_view string_member(const boost::json::value& message, std::string_view name) {
  const auto* value = util::json_member(message, name);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

bool is_string_member(const boost::json::value& message, std::string_view name) {
  const auto* value = util::json_member(message, name);
  return value && value->is_string();
}

// Calls `each` with every line of a text, a carriage return before the line
// feed removed.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    each(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

std::optional<std::string_view> after_prefix(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

// What collecting the inputs of one build keeps.
struct Collection {
  const StoredBuild& build;
  fs::path base;  // where a dep-info file's relative paths start
  InputSet inputs;
  std::vector<fs::path> written_dirs;
  std::set<fs::path> dep_files_read;
};

// Cargo runs a build script again when a file it watches changes, or, when
// it watches none, when any file of its package changes: the same files
// decide whether the stored build still holds.
util::Result<void> add_build_script(Collection& c, const boost::json::value& message) {
  std::string_view package_id = string_member(message, "package_id");
  if (!is_string_member(message, "out_dir") || !package_id.starts_with(kPathPackage)) return {};
  auto package = local_package_dir(package_id);
  if (!package) return util::fail(fmt::format("cannot read the package URL {}", package_id));
  fs::path out_dir(std::string(string_member(message, "out_dir")));
  auto paths = inventory::build_script_output_paths(out_dir);
  if (!paths) return util::fail(fmt::format("no build-script output beside {}", out_dir.string()));
  auto output = platform::read_file(paths->output_file);
  if (!output) return util::fail(fmt::format("cannot read {}", paths->output_file.string()));
  c.inputs.insert(paths->output_file);
  c.written_dirs.push_back(out_dir.parent_path());
  bool watches = false;
  for_each_line(*output, [&](std::string_view line) {
    if (auto path = after_prefix(line, {"cargo::rerun-if-changed=", "cargo:rerun-if-changed="})) {
      collect_files(*package / fs::path(std::string(*path)), c.inputs);
      watches = true;
    } else if (after_prefix(line, {"cargo::rerun-if-env-changed=", "cargo:rerun-if-env-changed="})) {
      watches = true;  // the environment is part of the key
    }
  });
  if (!watches) collect_files(*package, c.inputs);
  return {};
}

// The sources a compiled file was made from, as the compiler listed them
// beside it.
void add_dep_info(Collection& c, const fs::path& file) {
  if (!file.has_parent_path() || !file.has_filename()) return;
  std::string stem = file.filename().string();
  stem.resize(std::min(stem.size(), stem.find('.')));
  if (stem.starts_with("lib")) stem.erase(0, 3);
  fs::path dep_file = file.parent_path() / (stem + ".d");
  if (!c.dep_files_read.insert(dep_file).second) return;
  auto text = platform::read_file(dep_file);
  if (!text) return;
  for (const auto& path : dep_info_paths(*text)) c.inputs.insert(c.base / fs::path(path));
}

void add_artifact(Collection& c, const boost::json::value& message) {
  if (const auto* names = util::json_member(message, "filenames"); names && names->is_array()) {
    for (const auto& name : names->get_array()) {
      if (!name.is_string()) continue;
      fs::path file(std::string(name.get_string()));
      c.inputs.insert(file);
      c.written_dirs.push_back(file.parent_path());
      add_dep_info(c, file);
    }
  }
  if (is_string_member(message, "executable")) {
    fs::path executable(std::string(string_member(message, "executable")));
    c.inputs.insert(executable);
    c.written_dirs.push_back(executable.parent_path());
  }
  if (is_string_member(message, "manifest_path"))
    c.inputs.insert(fs::path(std::string(string_member(message, "manifest_path"))));
}

// What Cargo and the toolchain read besides the packages: the workspace's
// manifest and lock file, Cargo's configuration and the toolchain files from
// the directory up, the program's toolchain state and Cargo configuration,
// and the compiler.
void add_fixed_inputs(Collection& c) {
  const StoredBuild& build = c.build;
  if (build.workspace_root) {
    c.inputs.insert(*build.workspace_root / "Cargo.toml");
    c.inputs.insert(*build.workspace_root / "Cargo.lock");
  }
  for (fs::path dir = build.session_dir;; dir = dir.parent_path()) {
    for (const char* name : {".cargo/config.toml", ".cargo/config", "rust-toolchain.toml", "rust-toolchain"})
      c.inputs.insert(dir / name);
    if (!dir.has_relative_path()) break;
  }
  c.inputs.insert(build.home / "toolchains" / "channels.json");
  c.inputs.insert(build.cargo.parent_path() / ("rustc" + std::string(platform::exe_suffix())));
  c.inputs.insert(build.home / "cargo" / "config.toml");
  c.inputs.insert(build.home / "cargo" / "config");
}

}  // namespace

void collect_files(const fs::path& path, InputSet& inputs) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    inputs.insert(path);
    return;
  }
  // A cache directory (a nested target directory) and Git's own files are
  // no sources of the package.
  if (path.filename() == ".git" || fs::is_regular_file(path / "CACHEDIR.TAG", ec)) return;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const auto status = it->symlink_status(kind_ec);
    if (!kind_ec && fs::is_directory(status))
      collect_files(it->path(), inputs);
    else
      inputs.insert(it->path());
  }
}

std::vector<std::string> dep_info_paths(std::string_view text) {
  std::optional<std::string_view> rule;
  for_each_line(text, [&](std::string_view line) {
    if (rule || line.starts_with('#')) return;
    if (std::size_t colon = line.find(": "); colon != std::string_view::npos) rule = line.substr(colon + 2);
  });
  if (!rule) return {};
  return artifact_cache::split_dep_paths(*rule);
}

std::optional<fs::path> local_package_dir(std::string_view package_id) {
  if (!package_id.starts_with(kPathPackage)) return std::nullopt;
  // "path+" names Cargo's source kind; what follows is an ordinary file URL.
  auto path = net::file_url_path(std::string(package_id.substr(5)));
  if (!path || path->empty()) return std::nullopt;
  return fs::path(*path);
}

util::Result<BuildInputs> collect_inputs(const StoredBuild& build) {
  Collection c{build, build.workspace_root.value_or(build.session_dir), {}, {}, {}};
  for (const auto& message : build.messages) {
    std::string_view reason = string_member(message, "reason");
    if (reason == "build-script-executed") {
      if (auto added = add_build_script(c, message); !added) return util::fail(added.error());
    } else if (reason == "compiler-artifact") {
      add_artifact(c, message);
    }
  }
  add_fixed_inputs(c);
  const std::vector<fs::path> excluded = {build.home / "cargo" / "registry", build.home / "cargo" / "git"};
  BuildInputs out;
  for (const auto& path : c.inputs)
    if (outside_excluded(path, excluded)) out.files.push_back(path);
  std::sort(c.written_dirs.begin(), c.written_dirs.end());
  c.written_dirs.erase(std::unique(c.written_dirs.begin(), c.written_dirs.end()), c.written_dirs.end());
  out.written_dirs = std::move(c.written_dirs);
  return out;
}

}  // namespace prebuilt
