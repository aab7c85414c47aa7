// `zelko setup` and `zelko self`: the program installed for the user, and
// taken away again.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "driver/driver.hpp"
#include "relocate/location.hpp"
#include "resolve/resolve.hpp"
#include "selfupdate.hpp"
#include "setup/managed.hpp"
#include "setup/self_update.hpp"
#include "setup/setup.hpp"
#include "setup/uninstall.hpp"
#include "toolchain/ensure.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/spec.hpp"
#include "ui/ui.hpp"
#include "util/build_identity.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/time.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Every line of `setup` after its first: five blanks and the text.
void detail_line(std::string_view text) { ui::write_locked(ui::StdStream::Err, fmt::format("     {}\n", text)); }

// Looks up the running program's own file once; an empty path becomes an error, so setup, check,
// update and uninstall never act on an empty path.
util::Result<fs::path> running_program() {
  const auto& own = resolve::current_exe_path();
  if (own.path.empty()) return util::fail("cannot find this program's own file");
  return own.path;
}

// Prints any warnings first, then ends the progress line with the version and the bin directory.
// One PATH line follows, and then up to two lines about the import, each printed only when its
// list is not empty.
void print_setup_outcome(const setup::SetupOutcome& outcome, bool modify_path, ui::Progress& progress) {
  for (const auto& warning : outcome.warnings) ui::print_status(StatusLevel::Warn, warning);
  const std::string bin = util::display_home_relative(outcome.bin);
  // Counts the shims beyond the four named in the message. For example, 11 shims give "and 7
  // more". The guard keeps a count of 4 or fewer at 0, where the unsigned subtraction would
  // otherwise wrap around to a huge number.
  std::size_t more = outcome.shims > 4 ? outcome.shims - 4 : 0;
  ui::progress_finish(progress, true,
                      fmt::format("Zelkorin {} installed in {}: cargo, rustc, rustfmt, cargo-clippy and {} more",
                                  outcome.version, bin, more));
  // Three PATH cases: the user opted out, setup edited files (each shown relative to home), or
  // nothing needed editing.
  if (!modify_path) {
    detail_line(fmt::format("PATH left alone (--no-modify-path): put {} first on PATH yourself", bin));
  } else if (!outcome.path_edits.empty()) {
    std::vector<std::string> edits;
    for (const auto& edit : outcome.path_edits) edits.push_back(util::display_home_relative(fs::path(edit)));
    detail_line(fmt::format("PATH: {} first, from {}", bin, fmt::join(edits, ", ")));
  } else {
    detail_line("PATH: already set up");
  }
  // Without an import record the report ends here.
  if (!outcome.import) return;
  const std::string from = util::display_home_relative(outcome.import->from);
  if (!outcome.import->imported.empty())
    detail_line(fmt::format("imported from {}: {}", from, fmt::join(outcome.import->imported, ", ")));
  if (!outcome.import->not_imported.empty())
    detail_line(fmt::format("not imported: {} (builds of projects under your home still read {}/config.toml)",
                            fmt::join(outcome.import->not_imported, ", "), from));
}

// The first toolchain, installed after the program so that the first build
// does not wait for it.
HandlerResult install_first_toolchain(const Frontend& frontend, const std::string& name) {
  // Needs the current directory, the effective settings, a parsed spec and the cache, in that
  // order. The first of these that fails ends the call before anything is downloaded.
  const util::Layout& layout = frontend.layout;
  auto cwd = current_dir(frontend);
  if (!cwd) return tl::unexpected(cwd.error());
  auto settings = config::load_effective_settings(*cwd, layout.config_file());
  if (!settings) return util::fail(settings.error());
  auto spec = toolchain::parse_toolchain_spec(name);
  if (!spec) return util::fail(spec.error());
  const auto& cache = layout.cache();
  if (!cache) return util::fail(cache.error());
  // The spec is marked as coming from an argument, the same way a `--toolchain` on the command
  // line is.
  toolchain::ToolchainChoice choice{std::move(*spec), {toolchain::ChoiceSource::Kind::Argument, {}}, std::nullopt};
  auto progress = ui::install_progress_new(name);
  auto ensured = toolchain::ensure_installed(toolchain::InstallPaths{layout.home, *cache}, choice, {},
                                             config::get_text(*settings, config::Key::ToolchainDistServer), progress,
                                             frontend.env);
  if (!ensured) {
    ui::install_progress_failed(std::move(progress), ensured.error().message);
    return util::fail(ensured.error());
  }
  const auto& installed = ensured->toolchain;
  // A progress that never started means nothing was downloaded. It is dropped silently, and a
  // plain detail line says the toolchain is already there.
  if (progress.started()) {
    ui::install_progress_done(std::move(progress), installed.name, toolchain::version_text(installed));
  } else {
    ui::install_progress_drop(std::move(progress));
    detail_line(fmt::format("Rust: {} is installed ({})", name, installed.name));
  }
  // The driver tells its own outcome: ready, or why builds go on without it.
  if (driver::wants_driver(*settings))
    driver::prepare(driver::BuildContext{layout, frontend.env, &*settings},
                    toolchain::tool_path(installed.dir, "rustc"));
  return 0;
}

// Builds the text shown when `self uninstall` runs without `--yes`. The cache is named only when
// its location came from a file. If that location cannot be read, its error message is shown
// instead of the sentence.
std::string uninstall_sentence(const fs::path& home) {
  auto cache = relocate::read_cache_location(home);
  if (!cache) return cache.error().message;
  std::string moved =
      cache->from_file ? fmt::format(", Zelkorin's cache at {}", util::os_to_string_lossy(cache->dir)) : "";
  return fmt::format(
      "`zelko self uninstall --yes` removes {} with everything in it (toolchains, installed programs, caches, "
      "records){} and the PATH lines `zelko setup` added",
      util::os_to_string_lossy(home), moved);
}

// The managed-install check comes before the `--yes` check, so a managed install gets its notice
// and never the removal sentence. Without `--yes`, the call fails with that sentence and nothing
// is removed.
HandlerResult uninstall_action(const Frontend& frontend, bool yes) {
  const util::Layout& layout = frontend.layout;
  auto program = running_program();
  if (!program) return tl::unexpected(program.error());
  if (auto notice = setup::managed_install_notice(layout.home, *program)) return util::fail(*notice);
  if (!yes) return util::fail(uninstall_sentence(layout.home));
  // Uninstalling gets the home, the program's own path and the user environment read from the
  // frontend.
  auto outcome = setup::self_uninstall(layout.home, *program, setup::read_user_environment(frontend.env));
  if (!outcome) return tl::unexpected(outcome.error());
  // Warnings go to the status stream, and each removed item goes to stdout.
  for (const auto& warning : outcome->warnings) ui::print_status(StatusLevel::Warn, warning);
  for (const auto& removed : outcome->removed)
    ui::print_status_stdout(StatusLevel::Ok, fmt::format("Removed {}", removed));
  return 0;
}

// The settings `self check` and `self update` read: only `self.update-url`,
// and only from where the user chose it.
util::Result<std::string> update_url(const Frontend& frontend) {
  // Effective settings here are loaded with the frontend's environment. A load failure is wrapped
  // as a configuration error.
  const util::Layout& layout = frontend.layout;
  auto cwd = current_dir(frontend);
  if (!cwd) return tl::unexpected(cwd.error());
  auto settings = config::load_effective_settings(*cwd, layout.config_file(), frontend.env);
  if (!settings) return util::fail(config_error(settings.error().message));
  auto url = selfupdate::update_url(*settings, layout);
  // Any note from the URL lookup is printed before the URL is returned.
  if (url.note) ui::print_status(StatusLevel::Note, *url.note);
  return std::move(url.url);
}

// Both modes query the release server through check_now. The background mode prints one plain line
// to stdout. The interactive mode shows a progress line and compares the saved state with the
// running version.
HandlerResult check_action(const Frontend& frontend, bool background) {
  const util::Layout& layout = frontend.layout;
  // The daily background check makes this cheap sweep once a day too.
  (void)setup::remove_update_leftovers(layout);
  auto url = update_url(frontend);
  if (!url) return tl::unexpected(url.error());
  auto line = selfupdate::release_line_for_checks(*url);
  if (!line) return tl::unexpected(line.error());
  // One client with a 10-second timeout serves both modes.
  const auto client = net::agent_with_timeout(std::chrono::seconds(10), frontend.env);
  const fs::path state_path = selfupdate::state_path(layout);
  if (background) {
    auto latest = selfupdate::check_now(state_path, *line, client, util::now_unix_ns());
    if (!latest) return tl::unexpected(latest.error());
    ui::write_locked(ui::StdStream::Out,
                     fmt::format("the newest {} release at {} is {}\n", line->line.channel,
                                 util::redact_userinfo(line->line.server), latest->value_or("none yet")));
    return 0;
  }
  auto progress = ui::progress_new();
  ui::progress_update(progress, "Looking for a newer Zelkorin", true);
  auto latest = selfupdate::check_now(state_path, *line, client, util::now_unix_ns());
  if (!latest) {
    ui::progress_clear(progress);
    return tl::unexpected(latest.error());
  }
  const std::string_view version = util::program_version();
  // load_state reads the state file that check_now has just written, so this must come after
  // check_now. An update command is built only when a newer release exists.
  if (auto newer = selfupdate::newer_release(selfupdate::load_state(state_path), *line, version)) {
    auto program = running_program();
    // Starts as an error, then holds either the update command or the error from locating the
    // program.
    util::Result<std::string> command = tl::unexpected(util::Error{});
    if (program)
      command = setup::update_command(layout.bin(), *program);
    else
      command = tl::unexpected(program.error());
    if (!command) {
      ui::progress_clear(progress);
      return tl::unexpected(command.error());
    }
    ui::progress_finish(progress, true, selfupdate::format_update_notice(*newer, version, *command));
  } else if (!*latest) {
    ui::progress_finish(progress, true,
                        fmt::format("no Zelkorin release is published on the {} channel at {} yet", line->line.channel,
                                    util::redact_userinfo(line->line.server)));
  } else {
    ui::progress_finish(progress, true, fmt::format("Zelkorin {} is the latest", version));
  }
  return 0;
}

// Refuses managed installs, as uninstall does, before any network work. Equal was and now versions
// mean nothing was replaced.
HandlerResult update_action(const Frontend& frontend) {
  const util::Layout& layout = frontend.layout;
  auto program = running_program();
  if (!program) return tl::unexpected(program.error());
  if (auto notice = setup::managed_install_notice(layout.home, *program)) return util::fail(*notice);
  auto url = update_url(frontend);
  if (!url) return tl::unexpected(url.error());
  auto progress = ui::progress_new();
  ui::progress_update(progress, "Looking for a newer Zelkorin", true);
  auto outcome = setup::self_update(layout, *program, *url, frontend.env);
  if (!outcome) {
    ui::progress_clear(progress);
    return tl::unexpected(outcome.error());
  }
  for (const auto& warning : outcome->warnings) ui::print_status(StatusLevel::Warn, warning);
  ui::progress_finish(progress, true,
                      outcome->was == outcome->now
                          ? fmt::format("Zelkorin {} is the latest", outcome->now)
                          : fmt::format("Zelkorin {} installed (was {})", outcome->now, outcome->was));
  return 0;
}

}  // namespace

HandlerResult setup_command(const Frontend& frontend, const Args& raw_args) {
  const util::Layout& layout = frontend.layout;
  CommandArgs args = split_command_args(raw_args);
  // `--toolchain` defaults to "stable". The value "none" leaves options.toolchain unset, so no
  // toolchain is installed.
  auto toolchain = take_option_value(args, "--toolchain");
  if (!toolchain) return tl::unexpected(toolchain.error());
  const bool modify_path = !take_flag(args, "--no-modify-path");
  // Unknown arguments are rejected before anything on disk changes.
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return tl::unexpected(rejected.error());
  setup::SetupOptions options;
  std::string name = toolchain->value_or("stable");
  if (name != "none") options.toolchain = name;
  options.modify_path = modify_path;

  auto program = running_program();
  if (!program) return tl::unexpected(program.error());
  // The progress is created before run_setup and finished inside print_setup_outcome.
  auto progress = ui::progress_new();
  auto outcome = setup::run_setup(options, layout.home, *program, setup::read_user_environment(frontend.env));
  if (!outcome) return tl::unexpected(outcome.error());
  print_setup_outcome(*outcome, options.modify_path, progress);
  if (!options.toolchain) return 0;
  // The toolchain is installed only after the program is in place and the outcome is printed.
  return install_first_toolchain(frontend, *options.toolchain);
}

HandlerResult self_command(const Frontend& frontend, const Args& raw_args) {
  CommandArgs args = split_command_args(raw_args);
  auto action = take_positional(args);
  // Flags are taken before dispatch, so they may appear anywhere on the line. `--yes` is read only
  // by uninstall, and `--background` only by check.
  const bool yes = take_flag(args, "--yes");
  const bool background = take_flag(args, "--background");
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return tl::unexpected(rejected.error());
  if (!action) {
    // `--background` without an action gets the check-only message rather than the generic one.
    if (background) return util::fail("--background is for `zelko self check`");
    return util::fail("`zelko self` needs an action: check, update, uninstall");
  }
  if (*action == "check") return check_action(frontend, background);
  // Any action other than check is refused when `--background` is given.
  if (background) return util::fail("--background is for `zelko self check`");
  if (*action == "update") return update_action(frontend);
  if (*action == "uninstall") return uninstall_action(frontend, yes);
  return util::fail(fmt::format("unknown `zelko self` action `{}` (check, update, uninstall)", *action));
}

}  // namespace cli
