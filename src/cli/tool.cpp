// The tool roles: the program started as `rustc`, `rustfmt`, `cargo-clippy`
// and the other shim names runs that tool of the directory's toolchain.

#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "proc.hpp"
#include "relocate/location.hpp"
#include "session/session.hpp"
#include "toolchain/installed.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

// The engine of the tool: as it is when its toolchain is ready, without the
// cache or its lock; else through the full engine, which installs what is
// missing and repairs the shims. Settings that cannot be loaded fail every
// tool call alike, ready or not.
engine::Engine tool_engine(const util::Layout& layout, const util::Environment& env, std::string_view name,
                           std::optional<std::string_view> override_name, const fs::path& cwd) {
  auto settings = config::load_effective_settings(cwd, layout.config_file(), env);
  if (!settings) session::fail_and_exit(config_error(settings.error().message));
  if (auto ready = engine::ready_tool_component(layout, env, name, override_name, cwd)) return std::move(*ready);
  ui::EngineReport report;
  auto engine = engine::tool_component(layout, env, name, override_name, cwd, *settings, report);
  if (!engine) session::fail_and_exit(engine.error().message);
  relocate::release_cache_lock();
  return std::move(*engine);
}

}  // namespace

void proxy_tool(const Frontend& frontend, std::string_view name, const Args& args) {
  const util::Layout& layout = frontend.layout;
  auto current = current_dir(frontend, "cannot determine the current directory: ");
  if (!current) session::fail_and_exit(current.error().message);
  const fs::path& cwd = *current;

  std::optional<std::string_view> override_name;
  std::size_t first = 0;
  // An argument that is not valid Unicode names no toolchain: it goes to the tool.
  if (!args.empty() && args.front().starts_with('+') && util::to_valid_utf8(args.front()) == args.front()) {
    override_name = std::string_view(args.front()).substr(1);
    first = 1;
  }
  engine::Engine engine = tool_engine(layout, frontend.env, name, override_name, cwd);

  fs::path tool = toolchain::tool_path(engine.toolchain.dir, name);
  auto probe = util::probe_regular_file(tool);
  if (!probe || !probe->is_regular)
    session::fail_and_exit(fmt::format("toolchain {} has no {}", engine.toolchain.name, name));

  auto command = engine::tool_command(engine, name);
  for (std::size_t i = first; i < args.size(); ++i) command.arg(args[i]);
  // The tool takes this process's place: nothing waits in memory meanwhile,
  // and whoever started the proxy gets the tool's own exit status.
  auto error = proc::exec(command);
  session::fail_and_exit(fmt::format("could not run {}: {}", util::os_to_string_lossy(tool), util::error_text(error)));
}

}  // namespace cli
