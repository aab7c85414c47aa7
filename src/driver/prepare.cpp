// The user's side of the driver: whether a session wants it, building it
// before the build starts, and one status line for how that went.

#include <chrono>

#include <fmt/format.h>

#include "driver/driver.hpp"
#include "driver/lookup.hpp"
#include "driver/names.hpp"
#include "engine/probe.hpp"
#include "ui/ui.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace driver {

namespace {

template <class... F>
struct Visit : F... {
  using F::operator()...;
};

bool is_error_line(std::string_view line) {
  return (line.starts_with("error[") || line.starts_with("error:")) && !line.starts_with("error: could not compile") &&
         !line.starts_with("error: aborting");
}

}  // namespace

bool wants_driver(const config::EffectiveSettings& settings) {
  return config::get_text(settings, config::Key::Mode) == "fast" &&
         config::get_text(settings, config::Key::CacheArtifacts) == "on" &&
         config::get_text(settings, config::Key::FastEarlyCutoff) == "auto";
}

std::string build_failure_summary(std::string_view error) {
  auto lines = util::split_lines(error);
  std::string first = lines.empty() ? std::string() : std::string(util::trim(lines.front()));
  std::vector<std::string_view> errors;
  for (auto line : lines)
    if (is_error_line(util::trim(line))) errors.push_back(util::trim(line));
  if (errors.empty()) return first;
  if (errors.size() == 1) return fmt::format("{} {}", first, errors.front());
  std::size_t more = errors.size() - 1;
  return fmt::format("{} {}, and {} more error{}", first, errors.front(), more, more == 1 ? "" : "s");
}

void report_build(const DriverOutcome& outcome, std::uint64_t elapsed_ns) {
  report_build(outcome, elapsed_ns, util::process_environment());
}

void report_build(const DriverOutcome& outcome, std::uint64_t elapsed_ns, const util::Environment& env) {
  std::visit(
      Visit{
          [](const Ready&) {},
          [&](const Built& built) {
            ui::print_status(StatusLevel::Ok,
                             ui::format_timed_text(fmt::format("Compiler driver for Rust {} ready", built.release), {},
                                                   true, elapsed_ns));
          },
          [&](const FailedNow& failed) {
            const auto& status = failed.status;
            ui::print_status(StatusLevel::Warn,
                             fmt::format("Zelkorin's compiler driver could not be built for Rust {} ({}), so builds "
                                         "with it have no early cut-off: {}",
                                         status.release, status.toolchain, build_failure_summary(status.error)));
            ui::write_locked(ui::StdStream::Err,
                             fmt::format("     the whole report is in {}; builds try again with another Rust or "
                                         "another Zelkorin, and `zelko driver build` tries now\n",
                                         util::display_home_relative(status.path, env)));
          },
          [](const FailedBefore& failed) {
            ui::print_status(StatusLevel::Note,
                             fmt::format("Zelkorin's compiler driver could not be built for Rust {} ({}), so this "
                                         "build has no early cut-off: `zelko driver status` says why, and `zelko "
                                         "driver build` tries again",
                                         failed.status.release, failed.status.toolchain));
          },
          [](const Error& error) {
            ui::print_status(StatusLevel::Warn,
                             fmt::format("Zelkorin's compiler driver cannot be built, so this build has no early "
                                         "cut-off: {}",
                                         error.message));
          },
      },
      outcome);
}

std::optional<fs::path> prepare(const BuildContext& context, const fs::path& compiler) {
  auto progress = ui::progress_new();
  const auto& cache = context.layout.cache();
  std::optional<engine::CompilerProbe> probed;
  if (cache)
    if (auto probe = engine::probe_compiler(util::memo_path(*cache, "rustc"), compiler, context.env)) {
      if (auto exe = driver_exe(*cache, *probe)) return exe;
      ui::progress_update(
          progress, fmt::format("Preparing Zelkorin's compiler driver for Rust {}", release_text(probe->version_text)),
          true);
      probed = std::move(*probe);
    }
  auto outcome = probed ? ensure_built(context, compiler, *probed, false) : ensure_built(context, compiler, false);
  ui::progress_clear(progress);
  auto elapsed = std::chrono::steady_clock::now() - progress.start;
  report_build(outcome,
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
               context.env);
  if (const auto* ready = std::get_if<Ready>(&outcome)) return ready->driver;
  if (const auto* built = std::get_if<Built>(&outcome)) return built->driver;
  return std::nullopt;
}

}  // namespace driver
