/*
 * Runs the program: the arguments and the executable's name decide among three paths. A `cargo`
 * name forwards everything to Cargo, a Rust tool name proxies to that toolchain tool, and any
 * other name (or a leading `__zelko`) uses Zelkorin's own command words. Help, version and the
 * no-op runner are answered before the home is touched. Otherwise the environment, layout and
 * current directory are read once into a Frontend that lives for the rest of the process. Own
 * commands are looked up in a word table and their handler's result becomes the exit code; a word
 * not in the table is handed to Cargo.
 */
#include "cli/cli.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "cli/context.hpp"
#include "platform/env.hpp"
#include "relocate/location.hpp"
#include "session/session.hpp"
#include "ui/ui.hpp"
#include "util/build_identity.hpp"
#include "util/home.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace cli {
namespace {

constexpr std::string_view kHelp =
    R"HELP(zelko: a front end for Cargo that makes builds faster, with the Rust toolchains, the shared
build cache, and the output and records of every build managed for you.

USAGE
    cargo <args...>                  any Cargo command, through Zelkorin (`zelko setup` makes `cargo` Zelkorin)
    zelko <cargo-command> [args...]  the same
    zelko upstream <args...>         the toolchain's own Cargo as it is: no Zelkorin settings, nothing recorded

PROGRAMS (built through Zelkorin's cache, installed into ~/.zelko/bin)
    zelko install <CRATE>[@VERSION]... [--git URL [--branch B | --tag T | --rev R] | --path DIR]
                  [--locked] [--force] [--features F] [--bin NAME]... [--root DIR] [--profile P] [--target T]
    zelko install --list
    zelko uninstall <CRATE>... [--bin NAME]... [--root DIR]

OUTPUT OF A BUILD (stored for every build Zelkorin rendered in a terminal)
    zelko warnings [--run REF] [--crate NAME] [--lint LINT]
    zelko errors [--run REF] [--crate NAME]
    zelko log [--run REF] [--raw]

ANALYSIS
    zelko analyze [SECTION] [--run REF] [--format text|json]
                  [--filter FIELD=VALUE]... [--sort FIELD[:asc|desc]] [--limit N]
                                     SECTION: timing rebuilds duplication scripts proc-macros
                                              codegen cache storage recommendations worktrees
                                     filter/sort/limit work on a section's records, e.g.
                                     `zelko analyze timing --filter source=registry --sort duration_ns`
    zelko report [--run REF] [--format text|json|html] [-o FILE]
    zelko runs [--limit N] [--format text|json]
    zelko inspect [--format text|json]       workspace, toolchain and environment fingerprint
    zelko driver [status|build] [--rustc PATH] Zelkorin's compiler driver for this toolchain
    zelko compare <BASE> <CANDIDATE> [--format text|json]

MEASUREMENT
    zelko benchmark [--scenario NAME] [--reps N] [--warmups N] [--edit FILE] [--allow-mutation]
                    [--timeout DURATION] [--format text|json] [-- <cargo args>]
    zelko benchmark --list
    zelko experiment [codegen|linker] [--name NAME] [--set KEY=VALUE]... [--env KEY=VALUE]...
                    [--codegen-units N] [--debug VALUE] [--opt-level VALUE] [--lto VALUE] [--linker NAME]
                    [--scenario NAME] [--reps N] [--warmups N] [--verify '<cargo args>'] [-- <cargo args>]

BUDGETS
    zelko baseline set NAME [--run REF | --benchmark ID]
    zelko baseline list | show NAME
    zelko ci evaluate [--run REF | --benchmark ID] [--baseline NAME] [--budgets FILE] [--format text|json]

STORAGE
    zelko inventory [--caches] [--older-than DAYS] [--max-size SIZE] [--format text|json]
                                     what this workspace's build directory holds, and what in it is stale
    zelko gc [--dry-run] [--to SIZE] [--format text|json]
                                     collect Zelkorin's cache now (it does so by itself when it must: see
                                     cache.max-size and cache.min-free)
    zelko cache move DIR             move Zelkorin's cache (build directories, artifact cache, drivers) to
                                     DIR, which must not exist or be empty; every later command uses it there

POLICY AND REMEDIATION
    zelko policy explain [--format text|json]
    zelko cache status [--format text|json]
    zelko fix --dry-run [REC_ID] [--run REF] [--option ALTERNATIVE] [--patch] [--format text|json]
    zelko fix --apply REMEDIATION_ID | --rollback REMEDIATION_ID

BUILD OUTPUT LOCATION (Zelkorin keeps each workspace's build directory in its cache, not in `target/`)
    zelko path                       this workspace's target directory
    zelko path bin <NAME> [--release | --profile P] [--target T]
                                     where `cargo build` puts binary NAME

TOOLCHAINS (installed on first use; `+<toolchain>`, RUSTUP_TOOLCHAIN or rust-toolchain.toml choose)
    zelko toolchain list
    zelko toolchain install <TOOLCHAIN>... [--profile minimal|default|complete] [--component C]... [--target T]...
    zelko toolchain update [--channel C]  bring stable, beta, nightly and 1.xx to their latest release
                                          (Zelkorin checks once a day in the background; `toolchain.auto-update`)
    zelko toolchain remove <TOOLCHAIN>...
    zelko toolchain default [<TOOLCHAIN>]
    zelko toolchain link <NAME> <DIR> | unlink <NAME>
    zelko toolchain which [<TOOL>] [--toolchain T]
    zelko toolchain component add|remove <NAME>... [--toolchain T]
    zelko toolchain target add|remove <TRIPLE>... [--toolchain T]

INSTALLATION
    zelko doctor
    zelko setup [--no-modify-path] [--toolchain T|none]
                                     install Zelkorin for this user: ~/.zelko/bin first on PATH (cargo, rustc,
                                     rustfmt, ... are Zelkorin), credentials and registries imported once from
                                     ~/.cargo, the stable toolchain installed
    zelko self check                 whether a newer Zelkorin is published, and the command that installs it
                                     (Zelkorin checks once a day in the background; `self.update-check`)
    zelko self update                install Zelkorin's latest release in place of this one
    zelko self uninstall --yes       remove ~/.zelko and the PATH lines

RUN REFERENCES
    latest, latest~N, a run id or a unique prefix/suffix of one; in `compare`
    also baseline:NAME and benchmark:ID.

Zelkorin's own configuration lives in .zelko/config.toml and ZELKO_* variables;
`zelko policy explain` shows every effective setting and where it came from.
)HELP";

using Handler = HandlerResult (*)(const Frontend&, const Args&);

// These wrappers fix build_output_command's level filter so the three words fit the plain Handler
// pointer type of the table.
HandlerResult log_command(const Frontend& frontend, const Args& args) {
  return build_output_command(frontend, args, std::nullopt);
}
HandlerResult warnings_command(const Frontend& frontend, const Args& args) {
  return build_output_command(frontend, args, "warning");
}
HandlerResult errors_command(const Frontend& frontend, const Args& args) {
  return build_output_command(frontend, args, "error");
}

struct CommandWord {
  std::string_view word;
  Handler handler;
};

// command_mode scans this table linearly and takes the first matching word. "upstream" is checked
// before it, and any word absent from both is treated as a Cargo command.
constexpr CommandWord kHandlers[] = {
    {"ci", ci_command},
    {"gc", gc_command},
    {"log", log_command},
    {"fix", fix_command},
    {"runs", runs_command},
    {"path", path_command},
    {"self", self_command},
    {"cache", cache_command},
    {"setup", setup_command},
    {"errors", errors_command},
    {"report", report_command},
    {"driver", driver_command},
    {"policy", policy_command},
    {"doctor", doctor_command},
    {"analyze", analyze_command},
    {"inspect", inspect_command},
    {"compare", compare_command},
    {"warnings", warnings_command},
    {"baseline", baseline_command},
    {"toolchain", toolchain_command},
    {"benchmark", benchmark_command},
    {"inventory", inventory_command},
    {"experiment", experiment_command},
};

// Executable names that make the program stand in for the toolchain's own tool instead of running
// its own commands.
constexpr std::string_view kToolRoles[] = {"rustc",        "rustdoc",       "rustfmt",      "rust-gdb",
                                           "cargo-fmt",    "rust-lldb",     "cargo-miri",   "rust-gdbgui",
                                           "cargo-clippy", "clippy-driver", "rust-analyzer"};

// An empty first argument counts as a request for help, as does no argument at all.
bool is_help_word(std::string_view word) { return word.empty() || word == "-h" || word == "help" || word == "--help"; }

bool is_version_word(std::string_view word) { return word == "-V" || word == "version" || word == "--version"; }

// Writes the text and ends the process with status 0; callers never continue past it.
[[noreturn]] void exit_printing(std::string_view text) {
  ui::write_locked(ui::StdStream::Out, text);
  std::exit(0);
}

bool is_tool_role(std::string_view role) {
  return std::find(std::begin(kToolRoles), std::end(kToolRoles), role) != std::end(kToolRoles);
}

// Help, the version and the no-op runner are answered before the home and
// the cache are opened: they need neither.
void answer_without_home(const Args& args, bool hidden) {
  // No arguments prints the help, so the `args.front()` uses below never see an empty list.
  if (args.empty()) exit_printing(help_text());
  // The no-op runner is recognised only after the `__zelko` prefix. It is compared on the raw
  // bytes, exits 0 silently, and never opens the home.
  if (hidden && args.front() == "__zelko-noop-runner") std::exit(0);
  // The word is made valid UTF-8 before comparison, so arbitrary bytes in argv cannot break the
  // string checks.
  std::string word = util::to_valid_utf8(args.front());
  if (is_help_word(word)) exit_printing(help_text());
  if (is_version_word(word)) exit_printing(version_line());
}

[[noreturn]] void command_mode(const Frontend& frontend, const Args& args) {
  // `args` is not empty here: command_mode runs only for own commands, and answer_without_home has
  // already exited on an empty list.
  std::string word = util::to_valid_utf8(args.front());
  Args rest(args.begin() + 1, args.end());
  if (word == "upstream") session::run_upstream_cargo(frontend, rest);
  for (const auto& entry : kHandlers) {
    if (entry.word != word) continue;
    auto result = entry.handler(frontend, rest);
    // A handler error goes to fail_and_exit as its message; a success value becomes the exit
    // status, e.g. 3 when ci's budgets fail.
    if (!result) session::fail_and_exit(result.error().message);
    std::exit(*result);
  }
  // An unknown word is not an error: the full arguments, the word included, go to Cargo.
  session::cargo_passthrough(frontend, args, true);
}

// The environment, the home it names and the current directory (or why it
// cannot be read): read once, here, for every command.
Frontend read_frontend() {
  util::Environment env = util::process_environment();
  // The home comes from the environment just read, and any notes the layout raises while opening
  // it are printed through ui::print_note.
  util::Layout layout = relocate::open_layout(util::home_dir(env), ui::print_note);
  std::error_code ec;
  std::filesystem::path cwd = platform::current_dir(ec);
  // A current directory that cannot be read is kept as an error inside the Frontend rather than
  // failing here. Only commands that need it fail, through current_dir.
  if (ec) return Frontend{std::move(layout), std::move(env), util::io_fail(ec)};
  return Frontend{std::move(layout), std::move(env), std::move(cwd)};
}

}  // namespace

std::string_view help_text() { return kHelp; }

std::string version_line() { return fmt::format("zelko {}\n", util::program_version()); }

// For example "bin/Rustc.exe" gives stem "Rustc" and role "rustc". A path with no stem gives "",
// which counts as an own-commands role.
std::string role_name(std::string_view program_path) {
  std::filesystem::path path{std::string(program_path)};
  if (!path.has_stem()) return {};
  return util::ascii_lower(util::to_valid_utf8(path.stem().native()));
}

void cli_main(int argc, char** argv) {
  // With argc 0 or a null argv[0] the program name is empty, so the role is empty too.
  std::string program = argc > 0 && argv[0] ? argv[0] : "";
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // `__zelko` first: this program's own command words, whatever its name.
  const bool hidden = !args.empty() && args.front() == "__zelko";
  // With the prefix, the role is forced empty, so even an executable named `cargo` runs its own
  // commands.
  if (hidden) args.erase(args.begin());
  const std::string role = hidden ? std::string() : role_name(program);
  // For example the roles "zelko" or "" give true, while "cargo" or "rustc" give false.
  const bool own_commands = role != "cargo" && !is_tool_role(role);
  if (own_commands) answer_without_home(args, hidden);

  // The cache is opened on its first use: listing toolchains, say, leaves
  // the home as it found it. Never destroyed: every way out of here ends the
  // process, with copies of the layout still alive below. The environment and
  // the current directory are read once, here, and handed down.
  static const Frontend& frontend = *new Frontend(read_frontend());
  // A `cargo` role skips the word table entirely; its arguments go straight to Cargo.
  if (role == "cargo") session::cargo_passthrough(frontend, args, false);
  // Any role still not an own-commands role here is a tool name from kToolRoles, run as that tool.
  if (!own_commands) proxy_tool(frontend, role, args);
  command_mode(frontend, args);
}

}  // namespace cli
