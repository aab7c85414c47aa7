// `zelko path`: where a build of the current directory puts its output, and
// a hold that keeps a managed build directory from being collected.

#include <algorithm>

#include "builddir/builddir.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "proc.hpp"
#include "program_command.hpp"
#include "rustc_probe.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/home.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

std::string profile_dir(const std::string& profile) {
  if (profile == "dev" || profile == "test") return "debug";
  if (profile == "bench" || profile == "release") return "release";
  return profile;
}

}  // namespace

HandlerResult path_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  bool release = take_flag(args, "--release");
  auto profile = take_option_value(args, "--profile");
  if (!profile) return util::fail(profile.error());
  if (release && *profile) return util::fail("--release and --profile exclude each other");
  auto target = take_option_value(args, "--target");
  if (!target) return util::fail(target.error());
  auto hold_for = take_option_value(args, "--hold-for");
  if (!hold_for) return util::fail(hold_for.error());
  std::optional<std::uint32_t> pid;
  if (*hold_for) {
    pid = util::parse_integer<std::uint32_t>(**hold_for);
    if (!pid) return util::fail(fmt::format("--hold-for takes a process id, not `{}`", **hold_for));
    if (!proc::is_process_alive(*pid))
      return util::fail(fmt::format("--hold-for {}: no such process is running", *pid));
  }
  auto item = take_positional(args);
  auto name = take_positional(args);
  if (auto rest = reject_extra_args(args); !rest) return util::fail(rest.error());

  auto current = current_dir(frontend);
  if (!current) return tl::unexpected(current.error());
  const fs::path& cwd = *current;
  auto settings = config::load_effective_settings(cwd, layout.config_file(), frontend.env);
  if (!settings) return util::fail(config_error(settings.error().message));
  ui::EngineReport report;
  auto engine = engine::engine_for_dir(layout, frontend.env, resolve::scan_cargo_args({}), cwd, *settings, report);
  if (!engine) return util::fail(engine.error());
  if (!engine->target_dir) return util::fail("not inside a Cargo workspace: there is no target directory here");
  const auto& target_dir = *engine->target_dir;
  if (target_dir.managed) {
    if (pid)
      if (auto held = builddir::hold_for_process(target_dir.path, *pid); !held) return util::fail(held.error());
    if (auto notice = builddir::take_collected_notice(target_dir.path))
      ui::print_status(StatusLevel::Note,
                       fmt::format("{}: what was built there is built again by the next build", *notice));
  }
  if (!item) {
    ui::write_locked(ui::StdStream::Out, util::os_to_string_lossy(target_dir.path) + "\n");
    return 0;
  }
  if (*item != "bin") return util::fail(fmt::format("unknown `zelko path` item `{}` (bin)", *item));
  if (!name) return util::fail("`zelko path bin` needs the binary's name");

  std::optional<std::string> triple = *target;
  if (!triple && engine->cargo_config.build_target) {
    const auto& configured = *engine->cargo_config.build_target;
    if (configured.size() > 1) {
      std::string joined;
      for (const auto& t : configured) joined += (joined.empty() ? "" : ", ") + t;
      return util::fail(
          fmt::format("build.target names {} targets ({}): `--target` says which", configured.size(), joined));
    }
    if (configured.size() == 1) triple = configured.front();
  }
  fs::path base = target_dir.path;
  if (triple) base /= triple->ends_with(".json") ? fs::path(*triple).stem() : fs::path(*triple);
  fs::path rustc = toolchain::tool_path(engine->toolchain.dir, "rustc");
  auto suffix = rustc_probe::binary_file_name(rustc.string(), triple);
  if (!suffix) return util::fail(suffix.error());
  std::string profile_name = release ? "release" : profile->value_or("dev");
  ui::write_locked(ui::StdStream::Out,
                   util::os_to_string_lossy(base / profile_dir(profile_name) / (*name + *suffix)) + "\n");
  return 0;
}

}  // namespace cli
