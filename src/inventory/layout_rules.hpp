#pragma once
// Cargo's build-directory layout read from paths alone: which name is a
// unit's hash, which directory belongs to which unit, and where a build
// script's run left its files. Nothing here touches the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace inventory {

// Exactly 16 bytes, each a decimal digit or a letter a-f in either case.
bool is_unit_hash(std::string_view name);

// Where a build script's run left its files. Stable Cargo keeps them beside
// the output directory (`<build>/<pkg>-<hash>/out`); the newer layout keeps
// them in `<build>/<pkg>/<hash>/run`.
struct BuildScriptPaths {
  std::filesystem::path run_dir;
  std::filesystem::path output_file;
  std::string unit_name;
  bool operator==(const BuildScriptPaths&) const = default;
};

std::optional<BuildScriptPaths> build_script_output_paths(const std::filesystem::path& out_dir);

// "libserde-1a2b.rmeta" -> "serde-1a2b".
std::string crate_name_of_file(std::string_view file_name);

// The 16-hex-digit parent of an "out" directory (the newer layout).
std::optional<std::string> unit_hash_of_out_dir(const std::filesystem::path& path);

bool is_build_script_dir(const std::filesystem::path& path);

// `<name>-<hash>`, unless the name ends in a hash already or no hash is given.
std::string unit_name(std::string_view name, const std::optional<std::string>& hash);

}  // namespace inventory
