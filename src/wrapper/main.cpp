// One wrapper process: decide what the compiler run may gain, run it
// (directly or through the inner wrapper), and leave one event. The steps keep
// a fixed order: the artifact cache's key, lookup and restore before the
// compiler runs, its store after.

#include <fmt/format.h>

#include "artifact_cache.hpp"
#include "driver.hpp"
#include "relocate.hpp"
#include "rustc_probe.hpp"
#include "ui.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "wrapper.hpp"

namespace wrapper {

namespace {

bool is_utf8(const std::string& text) { return util::to_valid_utf8(text) == text; }

std::string not_executed(std::string_view program, const std::error_code& ec) {
  return fmt::format("could not execute {}: {}", program, util::error_text(ec));
}

// The compiler's -vV text, or why there is none.
struct Identity {
  std::optional<std::string> text;
  std::string reason;
  rustc_probe::ReleaseKind kind = rustc_probe::ReleaseKind::Undetermined;
};

Identity compiler_identity(const std::string& compiler) {
  if (!is_utf8(compiler)) return {std::nullopt, "the compiler's path is not UTF-8"};
  auto cache = relocate::resolved_cache_dir(ui::print_note);
  if (!cache) return {std::nullopt, cache.error().message};
  auto text = rustc_probe::version_verbose(util::memo_path(cache->dir, "rustc"), compiler);
  if (!text) return {std::nullopt, text.error().message};
  auto kind = rustc_probe::release_kind(*text);
  return {std::move(*text), {}, kind};
}

// The store step: an abort inside the store becomes an outcome, never the
// end of the build.
boost::json::object store_outputs(const artifact_cache::CacheKey& key, std::string_view stderr_bytes,
                                  std::uint64_t start_wall_ns) {
  try {
    auto stored = artifact_cache::store(key, stderr_bytes, start_wall_ns);
    if (!stored) return cache_miss(stored.error());
    return {{"result", "stored"}};
  } catch (...) {
    return cache_miss("internal error");
  }
}

std::optional<int> exit_code_of(const platform::ExitStatus& status) {
  if (status.signal) return std::nullopt;
  return status.code;
}

}  // namespace

Exit run(const std::vector<std::string>& argv) {
  // 1. Arguments.
  if (argv.empty())
    return {2, "zelko-rustc-wrapper expects `<rustc> [args...]`; Cargo runs it through RUSTC_WRAPPER"};
  const std::string& compiler = argv[0];
  std::vector<std::string> args(argv.begin() + 1, argv.end());

  // 2. Environment.
  auto inner = util::env_nonempty("ZELKO_INNER_WRAPPER");
  std::optional<fs::path> event_dir;
  if (auto dir = util::env_nonempty("ZELKO_EVENT_DIR")) event_dir = fs::path(*dir);
  auto fail_value = util::env_var("ZELKO_WRAPPER_FAIL");
  bool fail_open = fail_value && *fail_value == "open";

  // 3. Settings.
  std::optional<Settings> settings;
  if (event_dir) {
    auto read = read_settings(*event_dir);
    if (!read) return {2, read.error().message};
    settings = std::move(*read);
  }
  std::optional<fs::path> cache_dir;
  if (settings && settings->artifact_cache) cache_dir = settings->artifact_cache;

  // 4. Compiler identity.
  Identity identity{std::nullopt, "off"};
  if (settings && !inner) identity = compiler_identity(compiler);

  // 5. Unstable flags.
  bool bootstrap_set = util::env_var("RUSTC_BOOTSTRAP").has_value();
  bool may_unstable = !bootstrap_set && identity.kind != rustc_probe::ReleaseKind::Undetermined;
  std::vector<std::string> unstable_extra;
  if (may_unstable && identity.kind == rustc_probe::ReleaseKind::StableOrBeta) unstable_extra = {"-Zallow-features="};
  bool unstable = false;

  // 6. Lossy arguments: every question about the command line is asked of these.
  std::vector<std::string> lossy;
  lossy.reserve(args.size());
  for (const auto& arg : args) lossy.push_back(util::to_valid_utf8(arg));
  bool unit_compile = is_unit_compile(lossy);

  // 7. Fast linker.
  if (settings && settings->linker_dir && !inner && may_unstable && unit_compile && unit_links(lossy) &&
      !flag_value(lossy, "--target") && !user_chose_linker(lossy)) {
    for (const char* flag : {"-Zunstable-options", "-Clink-self-contained=-linker", "-Clinker-features=-lld"})
      args.emplace_back(flag);
    args.push_back("-Clink-arg=-B" + util::os_to_string_lossy(*settings->linker_dir));
    unstable = true;
  }

  // 8. Driver.
  std::optional<fs::path> driver;
  if (fs::path(compiler).stem() == "rustc" && settings && !inner && identity.text && settings->early_cutoff &&
      unit_compile && is_utf8(compiler))
    if (auto cache = relocate::resolved_cache_dir(ui::print_note))
      if (auto probe = engine::probe_compiler(util::memo_path(cache->dir, "rustc"), compiler))
        driver = driver::driver_exe(*probe);

  // 9. Timing.
  std::uint64_t start_wall_ns = util::now_unix_ns();
  auto start = std::chrono::steady_clock::now();
  bool text_args = std::all_of(args.begin(), args.end(), is_utf8);

  // 10. Cache key.
  std::string key_reason = "off";
  std::optional<artifact_cache::CacheKey> key;
  if (!inner && event_dir && text_args) {
    if (!identity.text) {
      if (cache_dir) key_reason = identity.reason;
    } else {
      auto computed = artifact_cache::cache_key(cache_dir, *identity.text, driver, args);
      if (computed) key = std::move(*computed);
      else key_reason = computed.error();
    }
  }

  // 11. Lookup: a hit has restored and verified the outputs; the compiler
  // does not run.
  if (key) {
    if (auto hit = artifact_cache::lookup(*key)) {
      if (cache_dir) (void)artifact_cache::write_link_record(*cache_dir, args);
      (void)platform::write_all(2, hit->stderr_bytes);
      write_hit_event(compiler, args, start_wall_ns, start, settings, hit->entry, hit->foreign_out_dir, *event_dir);
      return {0, std::nullopt};
    }
  }
  bool has_key = key.has_value();

  // 12. Fresh: not an incremental rebuild.
  bool fresh = !codegen_value(lossy, "incremental");
  if (!fresh) {
    auto dep_info = dep_info_path(lossy);
    auto stat = dep_info ? util::stat_file(*dep_info) : std::nullopt;
    fresh = !stat || !stat->regular;
  }

  // 13. Front-end threads.
  if (settings && !inner && settings->frontend_threads && may_unstable && unit_compile &&
      std::none_of(lossy.begin(), lossy.end(),
                   [](const std::string& arg) { return arg.find("threads=") != std::string::npos; })) {
    unstable = true;
    if (fresh) args.push_back(fmt::format("-Zthreads={}", *settings->frontend_threads));
  }

  // 14.-16. A relink needs a driver and a key; neither is there yet.
  if (unstable) args.insert(args.end(), unstable_extra.begin(), unstable_extra.end());

  // 17. Run.
  RunResult result;
  bool fallback = false;
  if (inner) {
    platform::Command command(*inner, args);
    command.args.insert(command.args.begin(), compiler);
    auto status = run_plain(command);
    if (!status && fail_open) {
      fallback = true;
      ui::print_status(StatusLevel::Warn, fmt::format("could not run rustc wrapper {} ({}); compiling without it",
                                                      *inner, util::error_text(status.error())));
      status = run_plain(driver_command(std::nullopt, unstable, compiler, args, std::nullopt));
      if (!status) return {101, not_executed(compiler, status.error())};
    } else if (!status) {
      return {101, not_executed(*inner, status.error())};
    }
    result.status = *status;
  } else if (!driver && !has_key) {
    auto status = run_plain(driver_command(std::nullopt, unstable, compiler, args, std::nullopt));
    if (!status) return {101, not_executed(compiler, status.error())};
    result.status = *status;
  } else {
    auto captured = spawn_with_ready(driver_command(std::nullopt, unstable, compiler, args, driver),
                                     driver ? RunMode::Driver : RunMode::Plain);
    if (!captured) return {101, not_executed(compiler, captured.error())};
    result = std::move(*captured);
  }

  // 19. Duration.
  auto dur_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());

  std::optional<int> code = exit_code_of(result.status);

  // 21. Link record, for the units that link against this one.
  if (cache_dir && text_args && !inner && code == 0 && unit_compile)
    (void)artifact_cache::write_link_record(*cache_dir, args);

  // 22. Cache outcome.
  EventExtras extras;
  if (!key) {
    extras.cache = cache_off(key_reason);
  } else if (code != 0) {
    extras.cache = cache_miss("the compilation failed");
  } else if (key->workspace_unit && key->links && settings && dur_ns < settings->min_link_store_ns) {
    extras.cache = cache_miss("quick to link");
  } else {
    extras.cache = store_outputs(*key, result.forwarded, start_wall_ns);
  }
  if (driver) extras.driver = driver;

  // 23. Event.
  if (event_dir) {
    EventInput input;
    input.compiler = compiler;
    input.args = args;
    input.inner_wrapper = inner;
    input.cache_fallback = fallback;
    input.start_wall_ns = start_wall_ns;
    input.dur_ns = dur_ns;
    input.exit = {code, result.status.signal};
    if (settings) input.target_dir = settings->target_dir;
    write_event(input, extras, *event_dir);
  }

  // 24. The compiler's exit code.
  return {code.value_or(1), std::nullopt};
}

}  // namespace wrapper
