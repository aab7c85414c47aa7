#include <unistd.h>

#include "platform/process.hpp"
#include "proc.hpp"
#include "resolve.hpp"
#include "toolchain/engine.hpp"
#include "toolchain/state.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;

// Links `source` under a temporary name beside `target` and renames it over
// the target, so that a concurrent start sees the old or the new file.
std::error_code link_into_place(const fs::path& source, const fs::path& target, std::string_view stem) {
  fs::path temp = target.parent_path() / fmt::format(".{}.{}", stem, platform::current_pid());
  std::error_code ec;
  fs::remove(temp, ec);
  fs::create_hard_link(source, temp, ec);
  // A file system that refuses hard links still takes a symbolic link.
  if (ec) {
    ec.clear();
    fs::create_symlink(source, temp, ec);
  }
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

bool needs_shim(const fs::path& shim) {
  std::error_code ec;
  auto status = fs::symlink_status(shim, ec);
  if (ec || !fs::exists(status)) return true;
  // A link whose target is gone.
  return fs::is_symlink(status) && !fs::exists(shim, ec);
}

}  // namespace

namespace engine {

void repair_shims(const fs::path& home) {
  fs::path bin = home / "bin";
  fs::path wrapper = util::exe_candidates(bin, "zelko-rustc-wrapper").front();
  if (!needs_shim(util::exe_candidates(bin, "cargo").front()) && !needs_shim(wrapper)) return;
  const auto& own = resolve::current_exe_path();
  if (own.path.empty()) return;
  if (!util::ensure_dir(bin)) return;
  for (auto name : kShimNames) {
    fs::path shim = util::exe_candidates(bin, name).front();
    if (!needs_shim(shim)) continue;
    (void)link_into_place(own.path, shim, name);
  }
  // A build through the `cargo` shim finds the compiler wrapper beside it.
  if (!needs_shim(wrapper)) return;
  for (const auto& candidate : util::exe_candidates(own.path.parent_path(), "zelko-rustc-wrapper")) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    (void)link_into_place(candidate, wrapper, "zelko-rustc-wrapper");
    return;
  }
}

}  // namespace engine

namespace toolchain {

util::Result<fs::path> link_engine(const ResolvedToolchain& toolchain) {
  fs::path cargo = tool_path(toolchain.dir, "cargo");
  if (toolchain.external) return cargo;
  auto probe = util::probe_regular_file(cargo);
  if (!probe || !probe->is_regular)
    return util::fail(fmt::format("toolchain {} has no {}", toolchain.name, util::os_to_string_lossy(cargo)));
  fs::path engine = tool_path(toolchain.dir, ".zelko-engine");
  auto a = util::try_file_identity(cargo);
  auto b = util::try_file_identity(engine);
  if (a && b && *a == *b) return engine;
  fs::path temp = engine.parent_path() / fmt::format(".zelko-engine.{}", platform::current_pid());
  std::error_code ec;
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

util::Result<UpdateStart> start_background_update(const fs::path& home, const std::string& key,
                                                  const fs::path& program, std::string_view auto_update) {
  if (auto_update != "background" || util::is_ci()) return UpdateStart::NotStarted;
  fs::path dir = toolchains_dir(home);
  auto state = load_channel_state(dir);
  if (!state) return util::fail(state.error());
  auto entry = state->channels.find(key);
  if (entry == state->channels.end()) return UpdateStart::NotStarted;
  constexpr std::uint64_t kDayNs = 86'400'000'000'000ULL;
  if (util::now_unix_ns() < entry->second.checked_ns + kDayNs) return UpdateStart::NotStarted;
  if (auto marked = state_mark_checked(dir, key); !marked) return util::fail(marked.error());
  auto log = proc::open_log(dir / ".update.log");
  if (!log) return util::fail(util::error_text(log.error()));
  auto command = resolve::hidden_command_args(program);
  for (const char* arg : {"toolchain", "update", "--channel"}) command.arg(arg);
  command.arg(key).arg("--background");
  if (auto started = proc::spawn_detached(command, log->get()); !started)
    return util::fail(fmt::format("cannot start {}: {}", util::os_to_string_lossy(program),
                                  util::error_text(started.error())));
  return UpdateStart::Started;
}

std::optional<ToolchainRecord> installed_record_of(const ResolvedToolchain& toolchain) {
  if (toolchain.external) return std::nullopt;
  auto record = read_toolchain_record(toolchain.dir);
  if (!record) return std::nullopt;
  return *record;
}

}  // namespace toolchain
