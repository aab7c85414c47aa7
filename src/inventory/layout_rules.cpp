#include "inventory/layout_rules.hpp"

#include "util/paths.hpp"

namespace inventory {

namespace fs = std::filesystem;

namespace {

// The file name as text, or nothing when it is not valid text: Cargo names
// its directories in ASCII, so anything else is not one of its directories.
std::optional<std::string> name_text(const fs::path& path) {
  std::string name = path.filename().string();
  for (unsigned char c : name)
    if (c >= 0x80) {
      // Accept well-formed UTF-8 only.
      std::string lossy = util::os_to_string_lossy(path.filename());
      if (lossy != name) return std::nullopt;
      break;
    }
  return name;
}

}  // namespace

bool is_unit_hash(std::string_view name) {
  if (name.size() != 16) return false;
  for (char c : name) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<BuildScriptPaths> build_script_output_paths(const fs::path& out_dir) {
  fs::path parent = out_dir.parent_path();
  std::optional<std::string> parent_name = name_text(parent);
  if (!parent_name || parent_name->empty()) return std::nullopt;
  if (!is_unit_hash(*parent_name)) {
    return BuildScriptPaths{parent, parent / "output", *parent_name};
  }
  std::optional<std::string> package = name_text(parent.parent_path());
  if (!package || package->empty()) return std::nullopt;
  fs::path run_dir = parent / "run";
  return BuildScriptPaths{run_dir, run_dir / "stdout", *package + "-" + *parent_name};
}

std::string crate_name_of_file(std::string_view file_name) {
  std::string_view name = file_name.substr(0, file_name.find('.'));
  if (name.starts_with("lib")) name.remove_prefix(3);
  return std::string(name);
}

std::optional<std::string> unit_hash_of_out_dir(const fs::path& path) {
  if (path.filename() != "out") return std::nullopt;
  std::string parent = path.parent_path().filename().string();
  if (!is_unit_hash(parent)) return std::nullopt;
  return parent;
}

bool is_build_script_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.filename() == "build") return true;
  if (path.filename() != "out" || !is_unit_hash(parent.filename().string())) return false;
  return parent.parent_path().parent_path().filename() == "build";
}

std::string unit_name(std::string_view name, const std::optional<std::string>& hash) {
  // The last '-' ends any hash suffix, as a hash holds none.
  auto dash = name.rfind('-');
  bool has_hash_suffix = dash != std::string_view::npos && is_unit_hash(name.substr(dash + 1));
  if (has_hash_suffix || !hash) return std::string(name);
  return std::string(name) + "-" + *hash;
}

}  // namespace inventory
