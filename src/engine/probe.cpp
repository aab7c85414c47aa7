// What a compiler says about itself, from the remembered answers every
// process shares.

#include "engine/probe.hpp"

#include "rustc_probe.hpp"

namespace engine {

util::Result<CompilerProbe> probe_compiler(const std::filesystem::path& memo_dir,
                                           const std::filesystem::path& compiler) {
  return probe_compiler(memo_dir, compiler, util::process_environment());
}

util::Result<CompilerProbe> probe_compiler(const std::filesystem::path& memo_dir, const std::filesystem::path& compiler,
                                           const util::Environment& env) {
  auto version = rustc_probe::version_verbose(memo_dir, compiler.string(), env);
  if (!version) return util::fail(version.error());
  auto sysroot = rustc_probe::sysroot(memo_dir, compiler.string(), env);
  if (!sysroot) return util::fail(sysroot.error());
  return CompilerProbe{std::move(*version), std::move(*sysroot)};
}

}  // namespace engine
