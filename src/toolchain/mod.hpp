#pragma once
// Toolchains: names, toolchain files, the choice for a directory, the channel
// state, installed toolchains and their records.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolchain/choice.hpp"
#include "toolchain/file.hpp"
#include "toolchain/record.hpp"
#include "toolchain/spec.hpp"
#include "toolchain/state.hpp"

namespace toolchain {

namespace fs = std::filesystem;

// A toolchain ready to run.
struct ResolvedToolchain {
  std::string name;       // installed directory name, linked name, or displayed directory
  fs::path dir;
  bool external = false;  // linked or given by directory: never changed by the program
};

// The directories under <home>/toolchains that hold a record, by name.
std::vector<ResolvedToolchain> installed_toolchains(const fs::path& home);

// The Rust version shown for a toolchain: the name of an external one; else
// the `version` of its record, or its name when the record cannot be read.
std::string version_text(const ResolvedToolchain& toolchain);

// <dir>/bin/<program> with the platform's executable suffix; not checked.
fs::path tool_path(const fs::path& toolchain_dir, std::string_view program);

// One label per (package, target) about to be added: "target <triple>" for
// rust-std, else the package name.
std::vector<std::string> component_labels(const std::vector<std::pair<std::string, std::string>>& components);

}  // namespace toolchain
