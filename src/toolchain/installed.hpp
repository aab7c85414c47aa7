#pragma once
// Toolchains ready to run: the installed ones under <home>/toolchains, the
// linked and directory ones the program never changes, and their programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/record.hpp"

namespace toolchain {

namespace fs = std::filesystem;

// A toolchain ready to run.
struct ResolvedToolchain {
  std::string name;  // installed directory name, linked name, or displayed directory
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

// The record of an installed toolchain; nothing for an external one or an
// unreadable record.
std::optional<ToolchainRecord> installed_record_of(const ResolvedToolchain& toolchain);

}  // namespace toolchain
