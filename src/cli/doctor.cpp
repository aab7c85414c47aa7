// `zelko doctor`: one report of how the program is installed and what
// surrounds it, every finding that needs the user's attention a FAIL line,
// and an exit status that says whether there was any.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "active_sessions.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "discover/metadata.hpp"
#include "discover/toolchain.hpp"
#include "engine/engine.hpp"
#include "installed_by.hpp"
#include "proc.hpp"
#include "program_command.hpp"
#include "release/release_line.hpp"
#include "relocate/location.hpp"
#include "resolve/resolve.hpp"
#include "selfupdate.hpp"
#include "setup/record.hpp"
#include "setup/startup_scan.hpp"
#include "store/store.hpp"
#include "toolchain/choice.hpp"
#include "toolchain/installed.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/build_identity.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

// A detail line: two blanks, the label, the value from the 22nd column on.
void line(std::string_view label, std::string_view value) {
  // fmt pads but never truncates, so a label of 19 or more characters runs straight into its value
  // with no space between; every label used here is shorter.
  ui::write_locked(ui::StdStream::Out, fmt::format("  {:<19}{}\n", label, value));
}

// Writes a heading such as "Toolchain", or a blank line when given "", which is how the report
// separates the summary from its sections.
void plain(std::string_view text) { ui::write_locked(ui::StdStream::Out, fmt::format("{}\n", text)); }

// One tally shared by reference across all sections: each call prints the text as a FAIL status
// line and adds one, and doctor_command turns the final count into the summary line and the exit
// status.
struct Problems {
  std::size_t count = 0;
  void operator()(std::string_view text) {
    ++count;
    ui::print_status_stdout(StatusLevel::Fail, text);
  }
};

// Only a present JSON string counts; a missing member, null, number or object all give the
// fallback, so a setup record whose version is stored as a number prints "?".
std::string text_or(const boost::json::value* value, std::string_view fallback) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string(fallback);
}

// The first line a toolchain program prints for `args`, when it runs and succeeds.
std::optional<std::string> tool_version_line(const fs::path& program, const std::vector<std::string>& args) {
  // The program is launched through the engine's toolchain command, and each entry of args is
  // appended in order after it.
  auto command = engine::toolchain_program_command(program);
  for (const auto& arg : args) command.arg(arg);
  resolve::guard_cargo_command(command, "doctor");
  auto ran = proc::run_captured(std::move(command));
  // A failed launch and a non-zero exit both give nullopt, which the callers report as a failed
  // `-V` (or as an empty sccache version).
  if (!ran || !ran->status.success()) return std::nullopt;
  // The captured bytes are made valid UTF-8 before slicing, so the string_view below never splits
  // on invalid input.
  std::string out = util::to_valid_utf8(ran->out);
  // When there is no newline, find returns npos and substr keeps the whole output as the first
  // line.
  std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  // Output with CRLF line endings would otherwise leave a trailing carriage return in the version
  // shown.
  if (first.ends_with('\r')) first.remove_suffix(1);
  // Output that succeeds but prints nothing gives an empty string rather than nullopt, so the
  // caller shows an empty value instead of a problem.
  return std::string(util::trim(first));
}

// A null or non-array value gives an empty string, and non-string items are skipped, so ["a", 3,
// "b"] becomes "a, b".
std::string join_json_texts(const boost::json::value* list) {
  std::string out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += std::string(item.as_string());
  }
  return out;
}

// The release line, the newest release the checks saw, who installed the
// program and whether setup ran.
void installation(const util::Layout& layout, const fs::path& program, Problems& problem) {
  // The version line is always printed first, before any detail line or problem about the release
  // line.
  plain(fmt::format("Zelkorin {}", util::program_version()));
  line("zelko binary", util::os_to_string_lossy(program));
  auto builtin = release::builtin_release_line();
  // The result has three cases: reading the built-in release line failed (a problem), there is
  // none (a source build), or there is one whose details are shown.
  if (!builtin) {
    problem(builtin.error().message);
  } else if (!*builtin) {
    line("release line", "none: built from source, so `zelko self update` has nothing to update from");
  } else {
    const auto& l = **builtin;
    line("release line", fmt::format("the {} channel of {} ({} signing roots, {}; {} charter roots)", l.channel,
                                     l.server, l.signing_root_keys.size(), l.environment, l.charter_root_keys.size()));
    // Self-update state is read only when there is a release line, since a source build has
    // nothing to check against.
    auto state = selfupdate::load_state(selfupdate::state_path(layout));
    const std::uint64_t now = util::now_unix_ns();
    // The difference is clamped at zero, so a check time later than the current clock shows an age
    // of zero instead of a wrapped-around unsigned value.
    const std::string age = util::format_duration_ns(now > state.checked_ns ? now - state.checked_ns : 0);
    // A zero check time means the check has never run; a failed check is tested before a found
    // release, so a failure is shown even when an older result is stored.
    if (state.checked_ns == 0)
      line("newest release", "not checked yet (`zelko self check`)");
    else if (state.failed)
      line("newest release", fmt::format("the check {} ago did not finish: {}", age, *state.failed));
    else if (state.latest)
      line("newest release",
           fmt::format("{} on {}, checked {} ago", *state.latest, util::redact_userinfo(state.registry), age));
    else
      line("newest release",
           fmt::format("none published on {}, checked {} ago", util::redact_userinfo(state.registry), age));
  }
  // The same three-way result as above: an error is a problem, no record means the program
  // installed itself, and a record names the manager and the command that updates it.
  auto record = install::read_installed_by(program);
  if (!record)
    problem(record.error().message);
  else if (!*record)
    line("installed by", "itself; `zelko self update` updates it");
  else
    line("installed by", fmt::format("{} ({}); `{}` updates it", (*record)->manager,
                                     util::os_to_string_lossy((*record)->program), (*record)->update));
}

// What PATH puts ahead of the installed program, and the start-up line
// that put it there.
void path_checks(const util::Layout& layout, const util::Environment& env, Problems& problem) {
  // USERPROFILE is used only when HOME is absent altogether: with HOME set but empty, nonempty
  // gives nothing, var gives a value, and home stays unset.
  auto home = env.nonempty("HOME");
  if (!home && !env.var("HOME")) home = env.nonempty("USERPROFILE");
  const std::string shell = env.var("SHELL").value_or("");
  const fs::path bin = layout.bin();
  std::vector<fs::path> files;
  // Without a home directory, no startup files are listed, and the scan still checks PATH, only
  // with nothing to blame.
  if (home) files = setup::doctor_setup_checks(shell, *home, "/etc");
  // Only the first executable name the bin directory yields for zelko is compared against PATH.
  auto scan = setup::scan_shell_startup_files(env.var("PATH").value_or(""), util::exe_candidates(bin, "zelko").front(),
                                              files, home ? std::optional<fs::path>(*home) : std::nullopt);
  // Each program that comes before Zelkorin's on PATH becomes one problem line built from three
  // parts: the program, what it is, and why it is there.
  for (const auto& finding : scan.findings) {
    std::string what = util::os_to_string_lossy(finding.canonical);
    if (finding.installed_by)
      what = fmt::format("the Zelkorin {} installed ({}); `zelko setup` run from it makes {} link to it",
                         finding.installed_by->manager, util::os_to_string_lossy(finding.canonical),
                         util::display_home_relative(bin));
    // This default explanation stands when the scan found no startup line responsible for the
    // directory.
    std::string why =
        fmt::format("no startup file of {} names its directory; the program that started this shell may put it there",
                    shell.empty() ? "this shell" : shell);
    // The chain of (file, line) pairs copied here is rendered by config::format_sourced_from;
    // earlier is pluralised, so 1 gives "1 earlier line" and 2 gives "2 earlier lines".
    if (finding.placed_by) {
      std::vector<std::pair<fs::path, std::uint64_t>> chain;
      for (const auto& [file, number] : finding.placed_by->sourced_from) chain.emplace_back(file, number);
      std::string earlier;
      if (finding.earlier)
        earlier = fmt::format(" (and {} earlier line{})", finding.earlier, finding.earlier == 1 ? "" : "s");
      why = fmt::format("its directory is put there by {}:{}{}{}", util::display_home_relative(finding.placed_by->file),
                        finding.placed_by->line, config::format_sourced_from(chain), earlier);
    }
    problem(fmt::format("{} comes before Zelkorin's on PATH and is {}; {}", util::os_to_string_lossy(finding.program),
                        what, why));
  }
  // This is reported separately from the findings above, so a shell whose PATH lacks Zelkorin's
  // cargo entirely still yields a problem.
  if (!scan.cargo_is_ours)
    problem(fmt::format("no `cargo` on PATH is Zelkorin's ({}): open a new shell, or put {} first on PATH",
                        util::os_to_string_lossy(util::exe_candidates(bin, "cargo").front()),
                        util::os_to_string_lossy(bin)));
}

// An engine error is one problem, and the version probes are skipped; the cargo home lines below
// are printed either way.
void toolchain_section(const util::Layout& layout, const util::Environment& env,
                       const util::Result<engine::Engine>& engine, Problems& problem) {
  plain("Toolchain");
  if (!engine) {
    problem(engine.error().message);
  } else {
    line("active toolchain",
         fmt::format("{}  (selected by: {})", engine->toolchain.name, toolchain::format_choice_source(engine->source)));
    // Both probes run `-V`: first the program builds actually run through, then the toolchain's
    // own rustc, and each failure counts as its own problem.
    if (auto cargo = tool_version_line(engine->engine_program, {"-V"}))
      line("Cargo", *cargo);
    else
      problem(fmt::format("{} -V failed", util::os_to_string_lossy(engine->engine_program)));
    line("runs as", util::os_to_string_lossy(engine->engine_program));
    const fs::path rustc = toolchain::tool_path(engine->toolchain.dir, "rustc");
    if (auto version = tool_version_line(rustc, {"-V"}))
      line("rustc", *version);
    else
      problem(fmt::format("{} -V failed", util::os_to_string_lossy(rustc)));
  }
  line("cargo home", util::os_to_string_lossy(layout.cargo_home()));
  // Both paths are lexically normalised before comparing, so CARGO_HOME=/h/./.cargo against
  // /h/.cargo gives no note; a real difference is a note, never a problem.
  if (auto cargo_home = env.nonempty("CARGO_HOME");
      cargo_home && fs::path(*cargo_home).lexically_normal() != layout.cargo_home().lexically_normal())
    line("note", fmt::format("CARGO_HOME={} is set; builds run through Zelkorin use {}", *cargo_home,
                             util::os_to_string_lossy(layout.cargo_home())));
}

// This section only reports and takes no Problems, so nothing in it can change the exit status.
void environment_section(const util::Layout& layout, const util::Environment& env, const fs::path& cwd) {
  plain("Environment");
  // An unset variable and an empty one both show "(unset)", since nonempty treats them alike.
  // Padding 24 plus a space puts values at column 27, the same column the 25-wide wrapper line
  // reaches below.
  for (const char* name : {"CARGO", "RUSTC", "RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER", "RUSTUP_TOOLCHAIN",
                           "CARGO_TARGET_DIR", "CARGO_INCREMENTAL", "ZELKO_HOME"})
    ui::write_locked(ui::StdStream::Out, fmt::format("  {:<24} {}\n", name, env.nonempty(name).value_or("(unset)")));
  // Cargo configuration is resolved from the current directory with no extra cargo arguments.
  auto config = resolve::effective_cargo_config(cwd, {}, layout.cargo_home());
  auto wrapper = resolve::rustc_wrapper_env(config);
  ui::write_locked(ui::StdStream::Out, wrapper ? fmt::format("  {:<25}{} ({}), preserved inside the Zelkorin wrapper\n",
                                                             "existing rustc wrapper", wrapper->value, wrapper->origin)
                                               : fmt::format("  {:<25}none\n", "existing rustc wrapper"));
}

// Workspace facts need valid settings and a resolved engine with a workspace root.
void workspace_section(const util::Layout& layout, const util::Environment& env, const fs::path& cwd,
                       const config::EffectiveSettings* settings, const util::Result<engine::Engine>& engine,
                       Problems& problem) {
  plain("Workspace");
  // An invalid configuration, a failed engine and a directory outside any workspace all print the
  // same line here; the first two were already counted as problems elsewhere.
  if (!settings || !engine || !engine->workspace_root) {
    plain("  not inside a Cargo workspace");
    return;
  }
  line("root", util::os_to_string_lossy(*engine->workspace_root));
  ui::EngineReport report;
  // A metadata failure is one problem; otherwise the directories are read from the JSON document.
  auto metadata = discover::cargo_metadata(layout, env, *settings, cwd, std::nullopt, std::nullopt, report);
  if (!metadata) {
    problem(fmt::format("cargo metadata failed: {}", metadata.error().message));
  } else {
    // A document that is not a JSON object leaves both pointers null, so both lines say
    // "unavailable".
    const auto* document = metadata->document.is_object() ? &metadata->document.as_object() : nullptr;
    const boost::json::value* target = document ? document->if_contains("target_directory") : nullptr;
    const boost::json::value* build = document ? document->if_contains("build_directory") : nullptr;
    line("target directory", text_or(target, "unavailable"));
    // The build directory falls back to the target directory when it is absent or not a string.
    line("build directory", text_or(build && build->is_string() ? build : target, "unavailable"));
  }
  // The fingerprint is looked up even when metadata failed; missing capabilities print as an empty
  // value.
  auto fingerprint =
      discover::toolchain_fingerprint_cached(layout, env, *settings, cwd, std::nullopt, std::nullopt, report);
  line("capabilities", join_json_texts(fingerprint.if_contains("capabilities")));
  auto store = store::open_workspace_store(layout, engine->workspace_root);
  // The count is the number of session ids the workspace store lists.
  line("recorded runs", std::to_string(store::list_session_ids(store).size()));
  std::error_code ec;
  // An error, including a restore directory that does not exist, stops the loop without a problem;
  // every .json file inside it counts as a separate problem.
  for (fs::directory_iterator it(store.dir / "restore", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json")
      problem(
          fmt::format("an interrupted benchmark left a source edit journal at {}; run `zelko benchmark` again to "
                      "restore, or inspect it",
                      util::os_to_string_lossy(it->path())));
}

void state_section(const util::Layout& layout, const config::EffectiveSettings* settings, Problems& problem) {
  plain("State");
  const fs::path& home = layout.home;
  line("zelko home", util::os_to_string_lossy(home));
  std::error_code ec;
  // Writability is tested by creating home, writing a probe file atomically and removing it; the
  // first error anywhere in that chain, removal included, becomes the single "not writable"
  // problem.
  fs::create_directories(home, ec);
  if (!ec) {
    if (auto written = util::write_file_atomic(home / ".doctor", "ok", false); !written)
      ec = written.error();
    else
      fs::remove(home / ".doctor", ec);
  }
  if (ec)
    problem(fmt::format("{} is not writable ({}); builds still run but are not recorded",
                        util::os_to_string_lossy(home), util::error_text(ec)));
  // The cache location follows the same three-way pattern: a read error is a problem, a default
  // location is just shown, and a moved one is also checked for existence.
  auto cache = relocate::read_cache_location(home);
  if (!cache) {
    problem(cache.error().message);
  } else if (!cache->from_file) {
    line("cache", util::os_to_string_lossy(cache->dir));
  } else {
    line("cache", fmt::format("{} (moved there)", util::os_to_string_lossy(cache->dir)));
    // Only a moved cache is checked, because a missing directory there usually means an unmounted
    // disk; any error from the check itself also counts as missing.
    if (!fs::is_directory(cache->dir, ec))
      problem(
          fmt::format("Zelkorin's cache is at {} (`zelko cache move` put it there), which does not exist: if it "
                      "is on a disk that is not mounted, mount it",
                      util::os_to_string_lossy(cache->dir)));
  }
  line("active sessions", std::to_string(session::live_sessions(layout).size()));
  // Policy lines are printed only from a valid configuration, not from the built-in defaults used
  // elsewhere.
  if (settings) {
    line("cache policy", fmt::format("provider {}, fail {}", config::get_text(*settings, config::Key::CacheProvider),
                                     config::get_text(*settings, config::Key::CacheFail)));
    line("nested cargo", config::get_text(*settings, config::Key::CompatibilityNestedCargo));
  }
  // A found sccache whose version probe fails still prints, as "path ()".
  if (auto sccache = util::find_on_path("sccache"))
    line("sccache", fmt::format("{} ({})", util::os_to_string_lossy(*sccache),
                                tool_version_line(*sccache, {"--version"}).value_or("")));
  else
    line("sccache", "not installed");
}

}  // namespace

// The sections run in a fixed order and all feed one Problems tally; the exit status is 0 with no
// problems and 1 otherwise.
HandlerResult doctor_command(const Frontend& frontend, const Args& raw_args) {
  const util::Layout& layout = frontend.layout;
  // doctor accepts no arguments at all.
  if (auto rejected = reject_extra_args(split_command_args(raw_args)); !rejected)
    return tl::unexpected(rejected.error());
  auto current = current_dir(frontend);
  if (!current) return tl::unexpected(current.error());
  const fs::path& cwd = *current;
  std::error_code ec;
  const fs::path program = resolve::current_exe_path().path;
  Problems problem;

  installation(layout, program, problem);
  // Any error reading the setup record is shown as "not set up" rather than as a problem, and PATH
  // checks run only when a record exists.
  auto record = setup::read_setup_record(layout.home);
  if (!record) {
    line("set up", "no (`zelko setup` installs Zelkorin for this user); `zelko <command>` works without it");
  } else {
    const auto* object = record->is_object() ? &record->as_object() : nullptr;
    line("set up", fmt::format("{} (Zelkorin {})", text_or(object ? object->if_contains("bin") : nullptr, "?"),
                               text_or(object ? object->if_contains("version") : nullptr, "?")));
    path_checks(layout, frontend.env, problem);
  }
  // The wrapper is expected in the same directory as the running binary; with no parent path, the
  // candidate is built from an empty directory and the check below fails.
  const fs::path wrapper =
      util::exe_candidates(program.has_parent_path() ? program.parent_path() : fs::path(), "zelko-rustc-wrapper")
          .front();
  // symlink_status does not follow links, so a symlink at the wrapper's name is not a regular file
  // and is reported as missing.
  if (program.has_parent_path() && fs::is_regular_file(fs::symlink_status(wrapper, ec)))
    line("rustc wrapper", util::os_to_string_lossy(wrapper));
  else
    problem(
        "zelko-rustc-wrapper is not next to the zelko binary; builds are delegated but rustc-level observation is off");

  // An invalid configuration is a problem, but the engine below still resolves, using the built-in
  // defaults in its place.
  auto loaded = config::load_effective_settings(cwd, layout.config_file(), frontend.env);
  if (!loaded) problem(fmt::format("invalid Zelkorin configuration: {}", loaded.error().message));
  const config::EffectiveSettings* settings = loaded ? &*loaded : nullptr;
  const config::EffectiveSettings defaults = config::builtin_defaults();
  ui::EngineReport report;
  // The engine is resolved once with empty cargo arguments and shared by the toolchain and
  // workspace sections.
  auto engine = engine::engine_for_dir(layout, frontend.env, resolve::scan_cargo_args({}), cwd,
                                       settings ? *settings : defaults, report);

  toolchain_section(layout, frontend.env, engine, problem);
  environment_section(layout, frontend.env, cwd);
  workspace_section(layout, frontend.env, cwd, settings, engine, problem);
  state_section(layout, settings, problem);

  plain("");
  // An empty OK line means no problems; otherwise the summary is pluralised, so 1 gives "1
  // problem" and 3 gives "3 problems".
  if (problem.count == 0) {
    ui::print_status_stdout(StatusLevel::Ok, "");
    return 0;
  }
  ui::print_status_stdout(StatusLevel::Fail, fmt::format("{} problem{}", problem.count, problem.count == 1 ? "" : "s"));
  return 1;
}

}  // namespace cli
