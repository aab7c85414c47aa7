#pragma once
// The shims in <home>/bin: links to the running program under each tool's
// name, so that a tool started by name from inside a build runs it again.

#include <filesystem>
#include <string_view>

namespace engine {

// The tool names of <home>/bin, in the order they are made.
inline constexpr std::string_view kShimNames[] = {"cargo",     "rustc",        "rustdoc",       "rustfmt",
                                                  "cargo-fmt", "cargo-clippy", "clippy-driver", "rust-analyzer",
                                                  "rust-gdb",  "rust-gdbgui",  "rust-lldb",     "cargo-miri"};

// Re-makes missing shims in <home>/bin from the running program, when the
// Cargo shim is missing and no package manager's record lies beside the
// program. Never fails: a build goes on without them.
void repair_shims(const std::filesystem::path& home);

// Whether repair_shims has anything to do: the Cargo shim or the compiler
// wrapper's link is missing.
bool shims_need_repair(const std::filesystem::path& home);

}  // namespace engine
