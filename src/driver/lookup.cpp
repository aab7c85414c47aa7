#include "driver/lookup.hpp"

#include "engine/probe.hpp"

namespace driver {

std::optional<fs::path> driver_exe(const engine::CompilerProbe&) { return std::nullopt; }

std::optional<fs::path> driver_for_compiler(const fs::path& memo_dir, const fs::path& compiler) {
  auto probe = engine::probe_compiler(memo_dir, compiler);
  if (!probe) return std::nullopt;
  return driver_exe(*probe);
}

}  // namespace driver
