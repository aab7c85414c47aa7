#pragma once
// Questions asked of a compiler about itself (its -vV text, its sysroot, the
// suffix of its executables), each answer remembered on disk by the compiler
// file's identity so that a compiler is asked once while its file is unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/error.hpp"

namespace rustc_probe {

namespace fs = std::filesystem;

enum class ReleaseKind : std::uint8_t { StableOrBeta, NightlyOrDev, Undetermined };

// The compiler's standard output for `arg`; `compiler` is a path or a name
// looked up on PATH. Errors are the messages callers show.
// The forms with `env` look on its PATH and run the compiler with it.
util::Result<std::string> run_probe(const fs::path& memo_dir, std::string_view compiler, std::string_view arg);
util::Result<std::string> run_probe(const fs::path& memo_dir, std::string_view compiler, std::string_view arg,
                                    const util::Environment& env);
util::Result<std::string> version_verbose(const fs::path& memo_dir, std::string_view compiler);
util::Result<std::string> version_verbose(const fs::path& memo_dir, std::string_view compiler,
                                          const util::Environment& env);
// The rest of the first line of a -vV text that begins with "<key>: " (lines
// end at a line feed, a carriage return before it removed); nothing without one.
std::optional<std::string_view> version_field(std::string_view version_text, std::string_view key);
ReleaseKind release_kind(std::string_view version_text);
util::Result<fs::path> sysroot(const fs::path& memo_dir, std::string_view compiler);
util::Result<fs::path> sysroot(const fs::path& memo_dir, std::string_view compiler, const util::Environment& env);
// What follows a crate's name in an executable's file name ("" or ".exe").
util::Result<std::string> binary_file_name(std::string_view compiler, const std::optional<std::string>& target);
util::Result<std::string> binary_file_name(std::string_view compiler, const std::optional<std::string>& target,
                                           const util::Environment& env);

}  // namespace rustc_probe
