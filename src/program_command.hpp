#pragma once
// A toolchain program's command, of the engine's namespace but below every
// module, so that the compiler probes and the compiler wrapper can start a
// toolchain program without the engine.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/env.hpp"

namespace engine {

// PATH lists as the engine builds them for its children.

// Equal as written, a trailing separator aside.
inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a.lexically_normal() / "").native() == (b.lexically_normal() / "").native();
}

// The entries joined with the platform's separator; nothing when an entry
// holds the separator itself.
inline std::optional<std::string> join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (entry.find(platform::path_list_separator()) != std::string::npos) return std::nullopt;
    if (!out.empty()) out += platform::path_list_separator();
    out += entry;
  }
  return out;
}

// The command for a program in some toolchain's bin directory, with that
// bin directory first on PATH.
platform::Command toolchain_program_command(const std::filesystem::path& program);
// The same with the rest of PATH taken from `env`.
platform::Command toolchain_program_command(const std::filesystem::path& program, const util::Environment& env);

}  // namespace engine
