#include "inventory/classify.hpp"

#include "inventory/layout_rules.hpp"

namespace inventory {

namespace {

constexpr std::array<std::string_view, kCategoryCount> kCategoryNames = {
    "final",
    "dependency",
    "metadata",
    "incremental",
    "debug",
    "relink",
    "build-script-binary",
    "build-script-output",
    "proc-macro",
    "fingerprint",
    "documentation",
    "package-output",
    "compiler-cache",
    "cargo-registry-cache",
    "cargo-git-cache",
    "container-cache",
    "unknown-generated",
};

std::string join(std::span<const std::string> components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < components.size(); ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

bool is_unit_directory(std::string_view name) {
  return name == "deps" || name == "build" || name == "incremental" || name == ".fingerprint" || name == "examples";
}

bool names_script_binary(std::string_view name) {
  return name.size() >= 13 && (name.starts_with("build_script_") || name.starts_with("build-script-"));
}

bool is_bookkeeping(std::string_view name) {
  return name == ".cargo-lock" || name == "CACHEDIR.TAG" || name == ".rustc_info.json" || name == ".cargo-build-lock";
}

// Final output beside its dependency-info file (`app` and `app.d`).
Category final_or_dep_info(std::string_view extension) {
  return extension == "d" ? Category::Fingerprint : Category::Final;
}

Category category_by_extension(std::string_view ext, const std::string& unit, const NameSet& proc_macros) {
  if (ext.empty() || ext == "exe" || ext == "wasm") return Category::Final;
  if (ext == "a" || ext == "lib" || ext == "rlib") return Category::Dependency;
  if (ext == "d") return Category::Fingerprint;
  if (ext == "o" || ext == "pdb" || ext == "dwo" || ext == "dwp") return Category::Debug;
  if (ext == "rmeta" || ext == "zelko-svh") return Category::Metadata;
  if (ext == "rlink" || ext == "zelko-relink") return Category::Relink;
  if (ext == "dll" || ext == "so" || ext == "dylib")
    return proc_macros.contains(unit) ? Category::ProcMacro : Category::Dependency;
  return Category::UnknownGenerated;
}

Classification in_build_dir(std::span<const std::string> c, std::size_t a, std::string_view name, std::string_view ext,
                            const NameSet& proc_macros, const NameSet& run_dirs) {
  if (auto kind = hash_dir_kind(c, a)) {
    std::string unit_dir = join(c, a + 3);
    if (kind->second == "run") return {Category::BuildScriptOutput, std::move(unit_dir)};
    if (kind->second == "fingerprint") return {Category::Fingerprint, "unit:" + c[a + 1] + "-" + c[a + 2]};
    // `out`: a script run's OUT_DIR when the run directory is beside it,
    // else the outputs of a compile unit.
    if (run_dirs.contains(unit_dir)) return {Category::BuildScriptOutput, std::move(unit_dir)};
    if (names_script_binary(name)) return {Category::BuildScriptBinary, std::move(unit_dir)};
    return classify_by_extension(name, ext, c[a + 2], proc_macros);
  }
  std::string group = join(c, a + 1) + "/" + (a + 1 < c.size() ? c[a + 1] : std::string());
  bool in_out = a + 2 < c.size() && c[a + 2] == "out";
  return {names_script_binary(name) && !in_out ? Category::BuildScriptBinary : Category::BuildScriptOutput,
          std::move(group)};
}

}  // namespace

std::string_view category_name(Category category) { return kCategoryNames[static_cast<std::size_t>(category)]; }

std::optional<std::pair<std::size_t, std::string_view>> hash_dir_kind(std::span<const std::string> c, std::size_t a) {
  if (a + 4 >= c.size() || !is_unit_hash(c[a + 2])) return std::nullopt;
  const std::string& kind = c[a + 3];
  if (kind != "out" && kind != "run" && kind != "fingerprint") return std::nullopt;
  return std::pair<std::size_t, std::string_view>{a + 3, kind};
}

Classification classify_by_extension(std::string_view file_name, std::string_view extension,
                                     const std::optional<std::string>& hash, const NameSet& proc_macros) {
  std::string unit = unit_name(crate_name_of_file(file_name), hash);
  Category category = category_by_extension(extension, unit, proc_macros);
  return {category, "unit:" + unit};
}

Classification classify_path(std::span<const std::string> c, const NameSet& proc_macros, const NameSet& run_dirs) {
  const std::size_t n = c.size();
  const std::string_view name = c[n - 1];
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);

  for (const auto& component : c)
    if (component.size() >= 5 && component.ends_with(".dSYM")) return {Category::Debug, join(c, 3)};

  constexpr std::string_view kObjects = ".zelko-objects";
  for (std::size_t j = 0; j < n; ++j) {
    if (c[j].size() < kObjects.size() || !c[j].ends_with(kObjects)) continue;
    std::optional<std::string> hash;
    if (j >= 2 && c[j - 1] == "out" && is_unit_hash(c[j - 2])) hash = c[j - 2];
    std::string_view stem = std::string_view(c[j]).substr(0, c[j].size() - kObjects.size());
    return {Category::Relink, "unit:" + unit_name(stem, hash)};
  }

  std::optional<std::size_t> at;
  for (std::size_t a = 0; a < 3 && a < n; ++a)
    if (is_unit_directory(c[a])) {
      at = a;
      break;
    }

  if (!at) {
    if (c[0] == "doc" || (n >= 2 && c[1] == "doc")) return {Category::Documentation, "doc"};
    if (c[0] == "package" || (n >= 2 && c[1] == "package")) return {Category::PackageOutput, "package"};
    if (is_bookkeeping(name)) return {Category::Fingerprint, "cargo-bookkeeping"};
    // A file of a profile directory (`debug/app`) or of a target's
    // (`<triple>/debug/app`).
    if (n == 2 || n == 3) return {final_or_dep_info(ext), join(c, n - 1)};
    return {Category::UnknownGenerated, join(c, 2)};
  }

  const std::size_t a = *at;
  const std::string& dir_name = c[a];
  const std::string next = a + 1 < n ? c[a + 1] : std::string();
  if (dir_name == "deps") return classify_by_extension(name, ext, std::nullopt, proc_macros);
  if (dir_name == "examples") return {final_or_dep_info(ext), join(c, a + 1)};
  if (dir_name == "incremental") return {Category::Incremental, join(c, a + 1) + "/" + next};
  if (dir_name == ".fingerprint") return {Category::Fingerprint, "unit:" + next};
  return in_build_dir(c, a, name, ext, proc_macros, run_dirs);
}

std::size_t measurement_prefix_length(std::span<const std::string> c) {
  return c.size() >= 3 && (c[0] == "zelko-bench" || c[0] == "zelko-exp") ? 2 : 0;
}

Classification classify_with_prefix(std::span<const std::string> c, const NameSet& proc_macros,
                                    const NameSet& run_dirs) {
  const std::size_t skip = measurement_prefix_length(c);
  Classification result = classify_path(c.subspan(skip), proc_macros, run_dirs);
  if (skip) result.group = c[0] + "/" + c[1] + "/" + result.group;
  return result;
}

}  // namespace inventory
