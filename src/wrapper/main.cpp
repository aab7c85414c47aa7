// One wrapper process: decide what the compiler run may gain, run it
// (directly or through the inner wrapper), and leave one event. The steps
// keep a fixed order: the artifact cache's key, lookup and restore before the
// compiler runs, its store after.

#include "wrapper/wrapper.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "artifact_cache/artifact_cache.hpp"
#include "artifact_cache/dep_info.hpp"
#include "artifact_cache/identity.hpp"
#include "artifact_cache/key.hpp"
#include "artifact_cache/relink.hpp"
#include "artifact_cache/unit_env.hpp"
#include "driver/lookup.hpp"
#include "platform/fs.hpp"
#include "rustc_probe.hpp"
#include "ui/ui.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "wrapper/args.hpp"
#include "wrapper/compiler_run.hpp"
#include "wrapper/event.hpp"
#include "wrapper_settings.hpp"

namespace wrapper {

namespace {

constexpr std::string_view kUsage =
    "zelko-rustc-wrapper expects `<rustc> [args...]`; Cargo runs it through RUSTC_WRAPPER";

bool is_utf8(const std::string& text) { return util::to_valid_utf8(text) == text; }

std::string not_executed(std::string_view program, const std::error_code& ec) {
  return fmt::format("could not execute {}: {}", program, util::error_text(ec));
}

// The compiler's -vV text, or why there is none.
struct Identity {
  std::optional<std::string> text;
  std::string reason = "off";
  rustc_probe::ReleaseKind kind = rustc_probe::ReleaseKind::Undetermined;
};

// Everything one wrapper process learns about its compiler run, filled in by
// the steps of `run` in their order.
struct RunState {
  const artifact_cache::UnitEnv& env;
  const util::Layout& layout;
  std::string compiler{};
  std::vector<std::string> args{};  // as the compiler gets them, with the flags added here

  std::vector<std::string> lossy{};  // the arguments as text before any flag was added
  bool unit_compile = false;
  std::optional<std::string> inner{};
  std::optional<fs::path> event_dir{};
  bool fail_open = false;
  std::optional<Settings> settings{};
  std::optional<fs::path> cache_dir{};
  Identity identity{};
  bool may_unstable = false;
  std::vector<std::string> unstable_extra{};
  bool unstable = false;
  std::optional<fs::path> driver{};
  std::uint64_t start_wall_ns = 0;
  std::chrono::steady_clock::time_point start{};
  bool text_args = false;
  std::optional<artifact_cache::CacheKey> key{};
  std::string key_reason = "off";
  bool fresh = true;
  // A link-only run from the objects kept last time: its arguments, the
  // `.rlink` file once the objects are back, and where the driver keeps them.
  std::optional<std::vector<std::string>> relink_args{};
  std::optional<fs::path> prepared_rlink{};
  std::optional<fs::path> keep_objects{};
  LinkState link = LinkState::None;
  std::optional<fs::path> driver_failure{};  // empty: its report could not be kept
  std::optional<std::string> objects_kept_reason{};
  RunResult result{};
  bool fallback = false;
  std::uint64_t dur_ns = 0;
  std::optional<int> code{};
  std::optional<util::Result<artifact_cache::DepInfo>> dep_info{};
  boost::json::object cache_outcome{};
};

// The wrapper's own variables say how the session set the chain up.
void read_chain(RunState& run) {
  run.inner = run.env.nonempty("ZELKO_INNER_WRAPPER");
  if (auto dir = run.env.nonempty("ZELKO_EVENT_DIR")) run.event_dir = fs::path(*dir);
  run.fail_open = run.env.var("ZELKO_WRAPPER_FAIL") == "open";
}

// The session's decisions for every run. A file that cannot be read means
// the two executables differ in version, which ends the run.
std::optional<Exit> read_session_settings(RunState& run) {
  if (!run.event_dir) return std::nullopt;
  auto read = read_settings(*run.event_dir);
  if (!read) return Exit{2, read.error().message};
  run.settings = std::move(*read);
  if (run.settings && run.settings->artifact_cache) run.cache_dir = run.settings->artifact_cache;
  return std::nullopt;
}

// Every process that uses the cache holds its shared lock, so that a cache
// move waits for the run; a run without the artifact cache never touches it.
// A cache that cannot be opened is off for the run (the key says why).
void hold_cache(RunState& run) {
  if (run.cache_dir && !run.inner) (void)run.layout.cache();
}

// A compiler is asked about itself with the PATH Cargo gave this run, and
// nothing else of its environment.
util::Environment probe_env(const artifact_cache::UnitEnv& env) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (auto path = env.var("PATH")) entries.emplace_back("PATH", std::move(*path));
  return util::Environment(std::move(entries));
}

// Which compiler this is enters the cache key and decides whether unstable
// flags may be added. The session names the compiler it probed; any other
// is asked here, its answer remembered in the cache's memo so that a warm
// run does not ask the compiler.
void probe_identity(RunState& run) {
  if (!run.settings || run.inner) return;
  if (!is_utf8(run.compiler)) {
    run.identity.reason = "the compiler's path is not UTF-8";
    return;
  }
  const Settings& settings = *run.settings;
  if (settings.compiler && settings.compiler_version && settings.compiler->string() == run.compiler) {
    run.identity = {settings.compiler_version, {}, rustc_probe::release_kind(*settings.compiler_version)};
    return;
  }
  if (!run.layout.cache()) {
    run.identity.reason = run.layout.cache().error().message;
    return;
  }
  auto text =
      rustc_probe::version_verbose(util::memo_path(*run.layout.cache(), "rustc"), run.compiler, probe_env(run.env));
  if (!text) {
    run.identity.reason = text.error().message;
    return;
  }
  auto kind = rustc_probe::release_kind(*text);
  run.identity = {std::move(*text), {}, kind};
}

// A stable compiler takes unstable flags only with RUSTC_BOOTSTRAP and an
// empty feature list; a user who set the variable decides alone, and a
// compiler of unknown kind gets none.
void choose_unstable_mode(RunState& run) {
  bool bootstrap_set = run.env.var("RUSTC_BOOTSTRAP").has_value();
  run.may_unstable = !bootstrap_set && run.identity.kind != rustc_probe::ReleaseKind::Undetermined;
  if (run.may_unstable && run.identity.kind == rustc_probe::ReleaseKind::StableOrBeta)
    run.unstable_extra = {"-Zallow-features="};
}

// Every question about the command line is asked of one text form of it,
// taken before this process adds anything.
void read_arguments(RunState& run) {
  run.lossy.reserve(run.args.size());
  for (const auto& arg : run.args) run.lossy.push_back(util::to_valid_utf8(arg));
  run.unit_compile = is_unit_compile(run.lossy);
}

// Linking dominates a small program's rebuild: a faster linker for units that
// link for the host, unless the user chose a linker.
void add_fast_linker(RunState& run) {
  if (!run.settings || !run.settings->linker_dir || run.inner || !run.may_unstable || !run.unit_compile ||
      !unit_links(run.lossy) || flag_value(run.lossy, "--target") || user_chose_linker(run.lossy))
    return;
  for (const char* flag : {"-Zunstable-options", "-Clink-self-contained=-linker", "-Clinker-features=-lld"})
    run.args.emplace_back(flag);
  run.args.push_back("-Clink-arg=-B" + util::os_to_string_lossy(*run.settings->linker_dir));
  run.unstable = true;
}

// The driver ends a compile early when the unit's interface did not change;
// only a plain rustc the session asked it for gets one.
void find_driver(RunState& run) {
  if (fs::path(run.compiler).stem() == "rustc" && run.settings && !run.inner && run.identity.text &&
      run.settings->early_cutoff && run.unit_compile && is_utf8(run.compiler) && run.layout.cache())
    run.driver = driver::driver_for_compiler(*run.layout.cache(), run.compiler, probe_env(run.env));
  // A unit the driver failed on before is compiled by the compiler alone.
  if (run.driver &&
      driver::failure_report_exists(*run.driver, unit_digest(run.lossy, run.env.cwd.value_or(fs::path()))))
    run.driver.reset();
}

// The event's times count from here; the key is taken of the arguments as
// they will run, the fast linker's flags included.
void start_clock(RunState& run) {
  run.start_wall_ns = util::now_unix_ns();
  run.start = std::chrono::steady_clock::now();
  run.text_args = std::all_of(run.args.begin(), run.args.end(), is_utf8);
}

// The run's duration and its end, as the event and the store see them.
void stop_clock(RunState& run) {
  run.dur_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - run.start).count());
  run.code = run.result.status.signal ? std::nullopt : std::optional<int>(run.result.status.code);
}

// The cache's name for this unit, or why the cache is off for it: an inner
// wrapper caches on its own, and a run without an event has no session.
void compute_key(RunState& run) {
  if (run.inner || !run.event_dir || !run.text_args) return;
  if (run.cache_dir && !run.layout.cache()) {
    run.key_reason = run.layout.cache().error().message;
    return;
  }
  if (!run.identity.text) {
    if (run.cache_dir) run.key_reason = run.identity.reason;
    return;
  }
  auto computed =
      artifact_cache::cache_key(run.cache_dir, *run.identity.text, run.driver, run.args, run.env, run.layout.home);
  if (computed)
    run.key = std::move(*computed);
  else
    run.key_reason = computed.error().message;
}

// The compiler's dep-info, read once for both the store and the event's list
// of inputs.
void read_unit_dep_info(RunState& run) {
  if (run.code != 0 || (!run.key && !(run.event_dir && event_lists_inputs(run.env, run.layout.home)))) return;
  std::optional<fs::path> file;
  if (run.key)
    file = artifact_cache::dep_info_file(*run.key);
  else if (auto path = dep_info_path(expand_arg_files(run.args)))
    file = run.env.cwd.value_or(fs::path()) / *path;
  if (file) run.dep_info = artifact_cache::read_dep_info(*file);
}

EventInput event_input(const RunState& run) {
  EventInput input;
  input.compiler = run.compiler;
  input.args = run.args;
  input.inner_wrapper = run.inner;
  input.cache_fallback = run.fallback;
  input.start_wall_ns = run.start_wall_ns;
  input.dur_ns = run.dur_ns;
  input.exit = {run.code, run.result.status.signal};
  input.rusage = run.result.status.usage;
  if (run.settings) input.target_dir = run.settings->target_dir;
  input.home = run.layout.home;
  if (run.dep_info && *run.dep_info) input.dep_info = **run.dep_info;
  return input;
}

// A hit has restored and verified the outputs: the compiler does not run,
// and the unit is recorded as if it had.
bool try_restore(RunState& run) {
  if (!run.key) return false;
  auto hit = artifact_cache::lookup(*run.key, run.env);
  if (!hit) return false;
  if (run.cache_dir) (void)artifact_cache::write_link_record(*run.cache_dir, run.args, run.env);
  (void)platform::write_all(2, hit->stderr_bytes);
  stop_clock(run);
  run.code = 0;
  read_unit_dep_info(run);
  write_hit_event(event_input(run), hit->entry, hit->foreign_out_dir, run.env, *run.event_dir);
  return true;
}

// Not an incremental rebuild: the compiler starts from nothing.
bool is_fresh(const RunState& run) {
  if (!codegen_value(run.lossy, "incremental")) return true;
  auto dep_info = dep_info_path(run.lossy);
  auto stat = dep_info ? util::stat_file(run.env.cwd.value_or(fs::path()) / *dep_info) : std::nullopt;
  return !stat || !stat->regular;
}

// More front-end threads pay off on a fresh compile only; a thread count the
// user gave stands, and so does the unstable mode without one.
void add_frontend_threads(RunState& run) {
  if (!run.settings || run.inner || !run.settings->frontend_threads || !run.may_unstable || !run.unit_compile ||
      std::any_of(run.lossy.begin(), run.lossy.end(),
                  [](const std::string& arg) { return arg.find("threads=") != std::string::npos; }))
    return;
  run.unstable = true;
  if (run.fresh && !(run.key && artifact_cache::has_quick_marker(*run.key)))
    run.args.push_back(fmt::format("-Zthreads={}", *run.settings->frontend_threads));
}

// Only a unit the driver compiles keeps its objects, and only one slow
// enough to link that relinking pays.
void decide_relink(RunState& run) {
  if (!run.driver || !run.key || !run.may_unstable || !run.key->object_key || !input_argument(run.lossy) ||
      artifact_cache::has_quick_marker(*run.key))
    return;
  run.unstable = true;
  run.relink_args = run.args;
}

// The link-only arguments, taken after the unstable flags were added, and the
// kept objects put back when the record still fits.
void prepare_relink(RunState& run) {
  if (!run.relink_args) return;
  auto& args = *run.relink_args;
  args = run.args;
  args[*input_argument(run.lossy)] = artifact_cache::rlink_path(*run.key).string();
  args.emplace_back("-Zlink-only");
  run.prepared_rlink = artifact_cache::prepare_relink(*run.key, run.env);
  run.keep_objects = artifact_cache::kept_objects_dir(*run.key);
}

// The flag that lets a stable compiler take the unstable ones added above.
void finish_unstable_mode(RunState& run) {
  if (run.unstable) run.args.insert(run.args.end(), run.unstable_extra.begin(), run.unstable_extra.end());
}

platform::Command compiler_command(const RunState& run, const std::optional<fs::path>& driver,
                                   const std::optional<fs::path>& keep_objects = std::nullopt,
                                   const std::vector<std::string>* args = nullptr) {
  auto command = driver_command(keep_objects, run.unstable, run.compiler, args ? *args : run.args, driver);
  keep_jobserver(command, run.env.var("CARGO_MAKEFLAGS"));
  return command;
}

// The user's own wrapper (sccache, say) runs the compiler; with fail-open one
// that cannot start is passed over.
std::optional<Exit> compile_through_inner(RunState& run) {
  platform::Command command(*run.inner, run.args);
  command.args.insert(command.args.begin(), run.compiler);
  keep_jobserver(command, run.env.var("CARGO_MAKEFLAGS"));
  auto status = run_plain(command);
  if (!status && run.fail_open) {
    run.fallback = true;
    ui::print_status(StatusLevel::Warn, fmt::format("could not run rustc wrapper {} ({}); compiling without it",
                                                    *run.inner, util::error_text(status.error())));
    status = run_plain(compiler_command(run, std::nullopt));
    if (!status) return Exit{101, not_executed(run.compiler, status.error())};
  } else if (!status) {
    return Exit{101, not_executed(*run.inner, status.error())};
  }
  run.result.status = *status;
  return std::nullopt;
}

// A compile with the cache or the driver: captured, so its messages can be
// kept and a driver's own held back. A driver that cannot start counts as a
// driver that failed.
util::IoResult<RunResult> run_compiler(RunState& run) {
  if (run.keep_objects && run.key) artifact_cache::clear_relink_files(*run.key);
  auto captured = spawn_with_ready(compiler_command(run, run.driver, run.keep_objects),
                                   run.driver ? RunMode::Driver : RunMode::Plain);
  if (!captured && run.driver) {
    RunResult failed;
    failed.status.code = 127;
    failed.held_back = fmt::format("cannot run Zelkorin's compiler driver: {}\n", util::error_text(captured.error()));
    return failed;
  }
  return captured;
}

// The kept objects linked again; any failure leaves the full compile to run,
// its output unseen.
bool try_relink(RunState& run) {
  if (!run.relink_args || !run.prepared_rlink) return false;
  auto relinked =
      spawn_with_ready(compiler_command(run, run.driver, run.keep_objects, &*run.relink_args), RunMode::Relink);
  if (!relinked || !relinked->status.success()) return false;
  (void)platform::write_all(2, relinked->held_back);
  run.result = std::move(*relinked);
  run.result.forwarded = std::move(run.result.held_back);
  run.result.held_back.clear();
  run.link = LinkState::Relinked;
  return true;
}

// Plainly when nothing needs the compiler's messages; captured when the cache
// keeps them or the driver's must be sorted from its own.
std::optional<Exit> compile(RunState& run) {
  if (run.inner) return compile_through_inner(run);
  if (!run.driver && !run.key) {
    auto status = run_plain(compiler_command(run, std::nullopt));
    if (!status) return Exit{101, not_executed(run.compiler, status.error())};
    run.result.status = *status;
    return std::nullopt;
  }
  if (try_relink(run)) return std::nullopt;
  auto captured = run_compiler(run);
  if (!captured) return Exit{101, not_executed(run.compiler, captured.error())};
  run.result = std::move(*captured);
  run.link = LinkState::Compiled;
  return std::nullopt;
}

// A driver that crashed (or never started) before the compiler announced an
// artifact is this program's fault, not the code's: its report keeps it away
// from the unit, which the compiler compiles again on its own.
std::optional<Exit> handle_driver_result(RunState& run) {
  if (!run.driver || run.link == LinkState::Relinked || run.result.held_back.empty()) return std::nullopt;
  const int code = run.result.status.signal ? -1 : run.result.status.code;
  if (!((code == 101 || code == 127) && !run.result.artifact_seen)) {
    (void)platform::write_all(2, run.result.held_back);
    run.result.forwarded += run.result.held_back;
    return std::nullopt;
  }
  auto report = driver::keep_failure_report(*run.driver, unit_digest(run.lossy, run.env.cwd.value_or(fs::path())),
                                            run.result.held_back);
  ui::print_status(StatusLevel::Warn,
                   fmt::format("Zelkorin's compiler driver failed on crate `{}`; compiled with rustc instead ({})",
                               flag_value(run.lossy, "--crate-name").value_or("?"),
                               report ? "report: " + util::os_to_string_lossy(*report)
                                      : "its report could not be kept: " + report.error().message));
  run.driver_failure = report ? *report : fs::path();
  run.driver.reset();
  run.keep_objects.reset();
  if (!run.key) {
    auto status = run_plain(compiler_command(run, std::nullopt));
    if (!status) return Exit{101, not_executed(run.compiler, status.error())};
    run.result = RunResult{};
    run.result.status = *status;
    return std::nullopt;
  }
  auto rerun = spawn_with_ready(compiler_command(run, std::nullopt), RunMode::Plain);
  if (!rerun) return Exit{101, not_executed(run.compiler, rerun.error())};
  run.result = std::move(*rerun);
  run.result.held_back.clear();
  return std::nullopt;
}

// What the next relink needs, recorded after a full compile that kept its
// objects; why not, for the event.
void capture_objects(RunState& run) {
  if (run.link != LinkState::Compiled || !run.key || !run.keep_objects || run.driver_failure || run.code != 0) return;
  if (!run.dep_info) {
    run.objects_kept_reason = "no dep-info";
    return;
  }
  if (!*run.dep_info) {
    run.objects_kept_reason = run.dep_info->error().message;
    return;
  }
  run.objects_kept_reason = artifact_cache::capture_relink(*run.key, **run.dep_info, run.start_wall_ns, run.env);
}

// Units that link against this one key on what it was compiled against,
// whether or not this one was cached.
void record_links(RunState& run) {
  if (run.cache_dir && run.text_args && !run.inner && run.code == 0 && run.unit_compile)
    (void)artifact_cache::write_link_record(*run.cache_dir, run.args, run.env);
}

// The store step: an abort inside the store becomes an outcome, never the
// end of the build.
boost::json::object store_outputs(const RunState& run) {
  try {
    if (run.fresh) artifact_cache::remove_quick_marker(*run.key);
    if (!run.dep_info) return cache_miss("internal error");
    if (!*run.dep_info) return cache_miss(run.dep_info->error().message);
    auto stored = artifact_cache::store(*run.key, **run.dep_info, run.result.forwarded, run.start_wall_ns, run.env);
    if (!stored) return cache_miss(stored.error().message);
    return {{"result", "stored"}};
  } catch (...) {
    return cache_miss("internal error");
  }
}

// Only a successful compile is stored, and no workspace program that links
// again faster than a restore would take.
void decide_cache_outcome(RunState& run) {
  if (!run.key) {
    run.cache_outcome = cache_off(run.key_reason);
  } else if (run.driver_failure) {
    run.cache_outcome = cache_miss("compiled by rustc after Zelkorin's compiler driver failed");
  } else if (run.code != 0) {
    run.cache_outcome = cache_miss("the compilation failed");
  } else if (run.key->workspace_unit && run.key->links && run.settings &&
             run.dur_ns < run.settings->min_link_store_ns) {
    if (run.fresh && run.link != LinkState::Relinked) (void)artifact_cache::write_quick_marker(*run.key);
    run.cache_outcome = cache_miss("quick to link");
  } else {
    run.cache_outcome = store_outputs(run);
  }
}

// One event per run, for build analysis.
void write_run_event(const RunState& run) {
  if (!run.event_dir) return;
  EventExtras extras;
  extras.cache = run.cache_outcome;
  if (run.driver) extras.driver = run.driver;
  extras.driver_failure = run.driver_failure;
  extras.link = run.link;
  extras.relink_prepared = run.relink_args.has_value();
  extras.objects_kept_reason = run.objects_kept_reason;
  write_event(event_input(run), extras, run.env, *run.event_dir);
}

}  // namespace

Exit run(const std::vector<std::string>& argv, const artifact_cache::UnitEnv& env, const util::Layout& layout) {
  if (argv.empty()) return {2, std::string(kUsage)};
  RunState run{env, layout, argv[0], {argv.begin() + 1, argv.end()}};
  read_chain(run);
  if (auto failed = read_session_settings(run)) return *failed;
  hold_cache(run);
  probe_identity(run);
  choose_unstable_mode(run);
  read_arguments(run);
  add_fast_linker(run);
  find_driver(run);
  start_clock(run);
  compute_key(run);
  if (try_restore(run)) return {0, std::nullopt};
  run.fresh = is_fresh(run);
  add_frontend_threads(run);
  decide_relink(run);
  finish_unstable_mode(run);
  prepare_relink(run);
  if (auto failed = compile(run)) return *failed;
  if (auto failed = handle_driver_result(run)) return *failed;
  stop_clock(run);
  read_unit_dep_info(run);
  capture_objects(run);
  record_links(run);
  decide_cache_outcome(run);
  write_run_event(run);
  return {run.code.value_or(1), std::nullopt};
}

}  // namespace wrapper
