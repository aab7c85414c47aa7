/*
 * Makes and finds a hard link named .zelko-engine beside a toolchain's cargo, so that both paths
 * share one file identity. link_engine calls linked_engine first and makes the link only when it
 * is missing or no longer matches cargo.
 */
#include "toolchain/link.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace toolchain {

std::optional<fs::path> linked_engine(const ResolvedToolchain& toolchain) {
  fs::path cargo = tool_path(toolchain.dir, "cargo");
  if (toolchain.external) return cargo;
  fs::path engine = tool_path(toolchain.dir, ".zelko-engine");
  auto a = util::try_file_identity(cargo);
  auto b = util::try_file_identity(engine);
  // A link left over after cargo was replaced has a different identity, so it counts as missing.
  if (a && b && *a == *b) return engine;
  return std::nullopt;
}

util::Result<fs::path> link_engine(const ResolvedToolchain& toolchain) {
  if (auto linked = linked_engine(toolchain)) return *linked;
  fs::path cargo = tool_path(toolchain.dir, "cargo");
  auto probe = util::probe_regular_file(cargo);
  if (!probe || !probe->is_regular)
    return util::fail(fmt::format("toolchain {} has no {}", toolchain.name, util::os_to_string_lossy(cargo)));
  fs::path engine = tool_path(toolchain.dir, ".zelko-engine");
  // The link is made under a name carrying the process id and then renamed over the engine, so the
  // engine path never shows a half-made link and processes do not share a temporary.
  fs::path temp = engine.parent_path() / fmt::format(".zelko-engine.{}", platform::current_pid());
  std::error_code ec;
  // A temporary left by an earlier process with the same id would make create_hard_link fail.
  fs::remove(temp, ec);
  fs::create_hard_link(cargo, temp, ec);
  if (!ec) fs::rename(temp, engine, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return util::fail(fmt::format("cannot link {} as {}: {}", util::os_to_string_lossy(cargo),
                                  util::os_to_string_lossy(engine), util::error_text(ec)));
  }
  return engine;
}

}  // namespace toolchain
