// What a compiler says about itself, from the remembered answers every
// process shares.

#include "relocate.hpp"
#include "rustc_probe.hpp"
#include "toolchain/engine.hpp"
#include "util/paths.hpp"

namespace engine {

util::Result<CompilerProbe> probe_compiler(const fs::path& compiler) {
  auto cache = relocate::resolved_cache_dir();
  if (!cache) return util::fail(cache.error());
  fs::path memo = util::memo_path(cache->dir, "rustc");
  auto version = rustc_probe::version_verbose(memo, compiler.string());
  if (!version) return util::fail(version.error());
  auto sysroot = rustc_probe::sysroot(memo, compiler.string());
  if (!sysroot) return util::fail(sysroot.error());
  return CompilerProbe{std::move(*version), std::move(*sysroot)};
}

}  // namespace engine
