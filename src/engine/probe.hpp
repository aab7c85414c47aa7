#pragma once
// A compiler's -vV text and its sysroot, asked once per compiler file.

#include <filesystem>
#include <string>

#include "util/env.hpp"
#include "util/error.hpp"

namespace engine {

struct CompilerProbe {
  std::string version_text;
  std::filesystem::path sysroot;
};

// `memo_dir` holds the remembered answers (util::memo_path of "rustc").
util::Result<CompilerProbe> probe_compiler(const std::filesystem::path& memo_dir,
                                           const std::filesystem::path& compiler);
// The same with the compiler run under `env`'s PATH.
util::Result<CompilerProbe> probe_compiler(const std::filesystem::path& memo_dir, const std::filesystem::path& compiler,
                                           const util::Environment& env);

}  // namespace engine
