// `zelko driver`: whether the compiler driver is built for a toolchain's
// compiler and why not, and building it again on request.

#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "driver/driver.hpp"
#include "driver/lookup.hpp"
#include "driver/names.hpp"
#include "engine/engine.hpp"
#include "engine/probe.hpp"
#include "toolchain/installed.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

// The compiler's first -vV line, which names it for the user.
std::string compiler_label(std::string_view version_text) {
  // An empty version text, or one whose first line is empty, falls back to "this compiler".
  auto lines = util::split_lines(version_text);
  return lines.empty() || lines.front().empty() ? std::string("this compiler") : std::string(lines.front());
}

// The compiler is probed through a memo file named "rustc" under the cache, and that probe keys
// every lookup below.
HandlerResult driver_status(const util::Layout& layout, const util::Environment& env, const fs::path& compiler) {
  const auto& cache = layout.cache();
  if (!cache) return util::fail(cache.error().message);
  auto probe = engine::probe_compiler(util::memo_path(*cache, "rustc"), compiler, env);
  if (!probe) return util::fail(probe.error().message);
  const std::string label = compiler_label(probe->version_text);
  std::string out;
  // Three outcomes, in this order: a built driver, a recorded build failure (shown with its
  // toolchain and trimmed error), or no record at all, which shows where it would go.
  if (auto exe = driver::driver_exe(*cache, *probe)) {
    out = fmt::format("built: {}\n", util::os_to_string_lossy(*exe));
  } else if (auto status = driver::read_status(*cache, *probe)) {
    out = fmt::format("could not be built for {} ({}): {}\n`zelko driver build` tries again\n", label,
                      status->toolchain, util::trim(status->error));
  } else {
    auto dir = driver::driver_dir(*cache, *probe);
    // The expected directory is computed only in the not-built case, and failing to compute it is
    // a command error.
    if (!dir) return util::fail(dir.error());
    out = fmt::format("not built for {} (expected in {}); `zelko driver build` builds it\n", label,
                      util::os_to_string_lossy(*dir));
  }
  // Every status outcome, including a recorded failure, exits with 0; only errors reaching the
  // cache, the probe or the directory fail the command.
  ui::write_locked(ui::StdStream::Out, out);
  return 0;
}

HandlerResult driver_build(const util::Layout& layout, const util::Environment& env,
                           const config::EffectiveSettings* settings, const fs::path& compiler) {
  // ensure_built returns a variant; an internal error, a failure in this attempt and a failure
  // recorded earlier each fail the command with their message.
  auto outcome = driver::ensure_built({layout, env, settings}, compiler, true);
  if (const auto* error = std::get_if<driver::Error>(&outcome)) return util::fail(error->message);
  if (const auto* failed = std::get_if<driver::FailedNow>(&outcome)) return util::fail(failed->status.error);
  if (const auto* failed = std::get_if<driver::FailedBefore>(&outcome)) return util::fail(failed->status.error);
  // The driver path is taken from Ready when the build already existed, and from Built otherwise.
  const fs::path& exe = std::holds_alternative<driver::Ready>(outcome) ? std::get<driver::Ready>(outcome).driver
                                                                       : std::get<driver::Built>(outcome).driver;
  ui::write_locked(ui::StdStream::Out, util::os_to_string_lossy(exe) + "\n");
  return 0;
}

}  // namespace

// All options and the action are read and checked before any compiler lookup, so a bad argument
// fails before configuration is loaded.
HandlerResult driver_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  auto rustc = take_option_value(args, "--rustc");
  if (!rustc) return util::fail(rustc.error());
  auto action = take_positional(args);
  if (auto rest = reject_extra_args(args); !rest) return util::fail(rest.error());

  fs::path compiler;
  std::optional<config::EffectiveSettings> settings;
  // With --rustc the given path is used as is, and no configuration or engine is loaded, so the
  // build below gets null settings.
  if (*rustc) {
    compiler = fs::path(**rustc);
  } else {
    auto current = current_dir(frontend);
    if (!current) return tl::unexpected(current.error());
    const fs::path& cwd = *current;
    auto loaded = config::load_effective_settings(cwd, layout.config_file(), frontend.env);
    if (!loaded) return util::fail(loaded.error().message);
    settings = std::move(*loaded);
    ui::EngineReport report;
    // Without --rustc, the compiler is the rustc of the toolchain the engine selects for a `build`
    // in the current directory.
    auto engine =
        engine::engine_for_dir(layout, frontend.env, resolve::scan_cargo_args({"build"}), cwd, *settings, report);
    if (!engine) return util::fail(engine.error());
    compiler = toolchain::tool_path(engine->toolchain.dir, "rustc");
  }
  // A missing action means status.
  if (!action || *action == "status") return driver_status(layout, frontend.env, compiler);
  if (*action == "build") return driver_build(layout, frontend.env, settings ? &*settings : nullptr, compiler);
  return util::fail(fmt::format("unknown `zelko driver` action `{}` (status, build)", *action));
}

}  // namespace cli
