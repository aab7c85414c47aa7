// The benchmark: validation, the owned build directory, the synthetic edit,
// the schedule of sessions, and the record.

#include <chrono>

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "bench/bench.hpp"
#include "bench/iteration.hpp"
#include "bench/owned_dir.hpp"
#include "bench/record.hpp"
#include "bench/run.hpp"
#include "bench/scenario.hpp"
#include "bench/synthetic_edit.hpp"
#include "compare/comparable.hpp"
#include "compare/reference.hpp"
#include "discover/metadata.hpp"
#include "resolve/resolve.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/redact.hpp"
#include "util/time.hpp"

namespace bench {

namespace json = boost::json;

namespace {

// Only these command families run a compilation worth timing; every other family, and a command
// line with no subcommand, is refused by choose_cargo_args.
bool measures_builds(resolve::CommandFamily family) {
  using F = resolve::CommandFamily;
  switch (family) {
    case F::Build:
    case F::Check:
    case F::Test:
    case F::Bench:
    case F::Run:
    case F::Doc:
    case F::Rustc:
    case F::Clippy:
      return true;
    default:
      return false;
  }
}

// Measured on the steady clock, so a wall-clock change during a benchmark cannot make the elapsed
// time go backwards or jump.
std::uint64_t ns_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string interrupted_text(int signal) {
  return fmt::format("the benchmark was interrupted by signal {}; nothing was stored", signal);
}

// Everything the loop and the record share.
struct BenchmarkRun {
  // Holds references to the caller's options and context, so a BenchmarkRun must not outlive the
  // run_benchmark_locked call that creates it.
  BenchmarkRun(const BenchmarkOptions& options, const BenchmarkContext& context) : options(options), context(context) {}
  const BenchmarkOptions& options;
  const BenchmarkContext& context;
  const BenchmarkScenario* scenario = nullptr;
  fs::path workspace_root;
  std::vector<std::string> cargo_args;  // overlays first
  fs::path build_dir;
  EnvPairs env;
  std::vector<fs::path> exclusions;
  std::string id;
  // Starts as "complete" and only ever changes to "invalid": a failed unmeasured run, a source
  // file that was not restored, or no kept measured run.
  std::string state = "complete";
  std::optional<std::string> failure;
  std::vector<store::BenchmarkSample> samples;
  // Run records of valid measured samples only; they are later split by toolchain and machine
  // class, and only the kept ones feed the summary.
  std::vector<json::value> valid_records;
  // Counts applied edits; it is pre-incremented, so the first edit applied is number 1.
  std::uint32_t edits = 0;
  std::optional<SyntheticEdit> edit;
  std::optional<std::string> restore_error;
};

util::Result<void> check_request(BenchmarkRun& run) {
  // find_scenario returns null for an unknown name, and the message then lists the names that
  // exist.
  run.scenario = find_scenario(run.options.scenario);
  if (!run.scenario)
    return util::fail(fmt::format("unknown scenario `{}` (available: {})", run.options.scenario, scenario_names()));
  if (run.options.reps == 0) return util::fail("--reps must be at least 1");
  // Without a workspace root there is no store to place the record in and no workspace to edit.
  if (!run.context.store.root) return util::fail("benchmarks need a Cargo workspace; run this inside one");
  run.workspace_root = *run.context.store.root;
  return {};
}

// The Cargo command line: the caller's or the scenario's, refused when it
// would build elsewhere or build nothing.
util::Result<resolve::CargoInvocation> choose_cargo_args(BenchmarkRun& run) {
  std::vector<std::string> args = run.options.cargo_args;
  // The scenario's arguments are used only when the caller gave none at all; the two are never
  // merged.
  if (args.empty()) args.assign(run.scenario->cargo_args.begin(), run.scenario->cargo_args.end());
  // The family and subcommand are read from the arguments without the overlays, so an overlay
  // value can never be taken for the subcommand.
  auto invocation = resolve::scan_cargo_args(args);
  if (invocation.target_dir) return util::fail("benchmarks manage their own build directory; remove --target-dir");
  if (!measures_builds(invocation.family) || !invocation.subcommand)
    return util::fail(fmt::format(
        "`{}` is not a build command; benchmarks measure build, check, test, bench, run, doc, rustc or clippy",
        invocation.subcommand.value_or("")));
  // Each overlay becomes a `--config <value>` pair ahead of the Cargo arguments, e.g. overlays
  // {"profile.dev.debug=0"} with args {"build"} give {"--config", "profile.dev.debug=0", "build"}.
  for (const auto& overlay : run.options.overlays) {
    run.cargo_args.push_back("--config");
    run.cargo_args.push_back(overlay);
  }
  run.cargo_args.insert(run.cargo_args.end(), args.begin(), args.end());
  return invocation;
}

// The build directory inside Cargo's target directory, and what the source
// snapshots leave out.
util::Result<json::value> place_build_dir(BenchmarkRun& run, const resolve::CargoInvocation& invocation) {
  ui::EngineReport report;
  auto metadata = discover::cargo_metadata(run.context.layout, run.context.env, run.context.settings, run.context.cwd,
                                           invocation.toolchain_override, invocation.manifest_path, report);
  if (!metadata) return tl::unexpected(metadata.error());
  const auto* target = util::json_member(metadata->document, "target_directory");
  if (!target || !target->is_string()) return util::fail("cargo metadata did not report a target directory");
  fs::path target_dir = std::string(target->as_string());
  // The directory depends on both the scenario and the label, so a baseline and a candidate of one
  // experiment build in separate directories.
  run.build_dir = benchmark_build_dir(target_dir, run.options.scenario, run.options.label);
  if (auto prepared = prepare_owned_build_dir(run.build_dir); !prepared) return tl::unexpected(prepared.error());
  run.env = run.options.env;
  std::string dir_text = util::os_to_string_lossy(run.build_dir);
  // Both the target and the build directory point at the owned directory, so neither Cargo's final
  // outputs nor its intermediate files land in the workspace's usual place.
  run.env.emplace_back("CARGO_TARGET_DIR", dir_text);
  run.env.emplace_back("CARGO_BUILD_BUILD_DIR", dir_text);
  // The workspace's own `target/` too: a plain Cargo run beside the
  // benchmark changes nothing the benchmark builds from.
  run.exclusions = {target_dir, run.workspace_root / "Cargo.lock", run.workspace_root / "target"};
  return std::move(metadata->document);
}

// Needs run.id to be set already, since the edit is registered under that id in the restore
// directory and can be recovered later if a benchmark is interrupted.
util::Result<void> begin_edit(BenchmarkRun& run, const json::value& metadata) {
  auto file = edit_target_file(run.options, metadata, run.workspace_root, run.context.cwd);
  if (!file) return tl::unexpected(file.error());
  if (auto allowed = confirm_source_mutation(*file, run.options.allow_mutation, run.context.settings); !allowed)
    return allowed;
  auto edit = SyntheticEdit::begin(*file, restore_dir(run.context.store), run.id, run.context.print_failure);
  if (!edit) return tl::unexpected(edit.error());
  run.edit.emplace(std::move(*edit));
  return {};
}

// One schedule entry; false when the benchmark stops here.
util::Result<bool> run_entry(BenchmarkRun& run, const ScheduleEntry& entry,
                             std::chrono::steady_clock::time_point started) {
  const bool measured = entry.phase == "measured";
  // Unmeasured phases always show at least one iteration in the total, so with zero warmups a
  // prime run shows 1/1 rather than 1/0.
  std::uint32_t total = measured ? run.options.reps : std::max<std::uint32_t>(run.options.warmups, 1);
  ui::write_locked(ui::StdStream::Err,
                   fmt::format("     Benchmark {}: {} {}/{} [{}]\n", run.options.scenario, entry.phase, entry.iteration,
                               total, util::format_duration_ns(ns_since(started))));
  // A cold scenario prepares the owned build directory again before every entry, so no iteration
  // reuses an earlier one's build output.
  if (run.scenario->cache_state == "cold")
    if (auto prepared = prepare_owned_build_dir(run.build_dir); !prepared) return tl::unexpected(prepared.error());
  // The prime run builds the untouched source; each later entry applies a new numbered edit first,
  // so every timed build has a changed file to recompile.
  if (run.edit && entry.phase != "prime")
    if (auto applied = run.edit->apply(++run.edits); !applied) return tl::unexpected(applied.error());

  IterationArgs args{run.options.timeout_ns,
                     run.cargo_args,
                     run.env,
                     iteration_scenario(run.options, run.scenario->cache_state, run.id, entry.phase, entry.iteration),
                     run.workspace_root,
                     run.exclusions,
                     run.build_dir};
  auto result = measure_iteration(args, run.context.run_session);
  if (!result) return tl::unexpected(result.error());
  // A cancellation the session reports takes precedence; otherwise a signal the process caught
  // since the session ended still stops the benchmark, and in both cases nothing is stored.
  if (auto signal = result->cancelled_by ? result->cancelled_by : run.context.interrupted())
    return util::fail(interrupted_text(*signal));

  const auto& sample = result->sample;
  const bool valid = sample.valid;
  // Only an invalid warmup or prime run ends the benchmark; an invalid measured run is still
  // recorded as a sample but adds no run record.
  if (!valid && !measured)
    run.failure = fmt::format("{} run failed: {}", entry.phase, sample.invalid_reason.value_or(""));
  if (valid && measured && result->run_record) run.valid_records.push_back(std::move(*result->run_record));
  run.samples.push_back(std::move(result->sample));
  if (!run.failure) return true;
  run.state = "invalid";
  return false;
}

store::BenchmarkRecord build_record(BenchmarkRun& run, std::vector<json::value> kept,
                                    const std::vector<json::value>& excluded) {
  store::BenchmarkRecord record;
  record.id = run.id;
  record.state = run.state;
  record.failure = run.failure;
  store::BenchmarkScenarioRecord scenario{
      run.options.scenario, std::string(run.scenario->cache_state), run.options.label, {}, {}};
  for (const auto& overlay : shown_overlays(run.options.overlays)) scenario.overlays.emplace_back(overlay.as_string());
  // Only the names of the extra environment variables go into the record, never their values.
  for (const auto& [name, value] : run.options.env) scenario.env.push_back(name);
  record.scenario = std::move(scenario);
  std::vector<std::string> command{"cargo"};
  // The command as recorded has secrets redacted, and it includes the `--config` overlays that
  // lead the Cargo arguments.
  for (const auto& arg : util::redact_args(run.cargo_args)) command.push_back(arg);
  record.command = std::move(command);
  record.build_directory = util::os_to_string_lossy(run.build_dir);
  record.requested = store::BenchmarkRequest{run.options.reps, run.options.warmups, run.options.timeout_ns};
  record.runs = run.samples;
  record.samples_valid = kept.size();
  // Discarded counts both the samples the sample list marks as discarded and the valid runs
  // excluded for a different toolchain or machine class.
  record.samples_discarded = count_discarded_samples(run.samples) + excluded.size();
  for (const auto& entry : excluded) record.excluded_heterogeneous.push_back(excluded_run_entry(entry));
  if (run.edit) record.mutation = mutation_summary(run.edit->file(), run.restore_error);
  json::object summary_scenario{{"name", run.options.scenario}, {"cache_state", run.scenario->cache_state}};
  record.summary = compare::benchmark_summary(run.id, summary_scenario, kept);
  return record;
}

}  // namespace

BenchmarkOptions default_benchmark_options(std::string_view scenario) {
  BenchmarkOptions options;
  options.scenario = std::string(scenario);
  return options;
}

util::Result<json::value> run_benchmark(const BenchmarkOptions& options, const BenchmarkContext& context) {
  // The lock is taken only for a request that check_request could accept; a request with zero reps
  // or outside a workspace goes straight to run_benchmark_locked and fails there with its own
  // message.
  if (options.reps != 0 && context.store.root) {
    auto lock = lock_benchmarks(context.store);
    if (!lock) return tl::unexpected(lock.error());
    return run_benchmark_locked(options, context);
  }
  return run_benchmark_locked(options, context);
}

util::Result<json::value> run_benchmark_locked(const BenchmarkOptions& options, const BenchmarkContext& context) {
  BenchmarkRun run(options, context);
  if (auto checked = check_request(run); !checked) return tl::unexpected(checked.error());
  // Files a previous interrupted benchmark left edited are restored before anything else is built,
  // and each one is reported as a warning.
  auto recovered = recover_interrupted_edit(context.store);
  if (!recovered) return tl::unexpected(recovered.error());
  for (const auto& file : *recovered)
    ui::print_status(StatusLevel::Warn, fmt::format("restored {} (left edited by an interrupted benchmark)", file));

  auto invocation = choose_cargo_args(run);
  if (!invocation) return tl::unexpected(invocation.error());
  auto metadata = place_build_dir(run, *invocation);
  if (!metadata) return tl::unexpected(metadata.error());
  // The id is made before begin_edit, which registers the edit under it, and it later names the
  // stored record.
  run.id = util::new_ulid();
  if (run.options.scenario == "small-edit")
    if (auto begun = begin_edit(run, *metadata); !begun) return tl::unexpected(begun.error());

  // Signals are caught only once every preparation step has succeeded and just before the first
  // build, so a failure during setup ends the process normally.
  context.catch_signals();
  auto schedule = build_schedule(*run.scenario, options.warmups, options.reps);
  auto started = std::chrono::steady_clock::now();
  for (const auto& entry : schedule) {
    // Checked before every entry, so a signal that arrives between two sessions stops the
    // benchmark before another build starts.
    if (auto signal = context.interrupted()) return util::fail(interrupted_text(*signal));
    auto go_on = run_entry(run, entry, started);
    if (!go_on) return tl::unexpected(go_on.error());
    // A false result means an unmeasured run failed; the loop stops, but the source is still
    // restored and a record is still written.
    if (!*go_on) break;
  }

  if (run.edit) {
    // A failed restore does not stop the record from being written; it marks the benchmark
    // invalid, keeps the message for the mutation summary, and prints it through the caller's
    // failure printer.
    if (auto restored = run.edit->restore(); !restored) {
      run.state = "invalid";
      run.restore_error = restored.error().message;
      context.print_failure(fmt::format("SOURCE FILE NOT RESTORED: {}", restored.error().message));
    }
  }

  auto split = compare::benchmark_environment(std::move(run.valid_records));
  for (const auto& excluded : split.excluded) {
    const auto* id = util::json_member(excluded, "id");
    ui::print_status(
        StatusLevel::Warn,
        fmt::format("run {} used a different toolchain or machine class and is excluded from the sample "
                    "group",
                    id && id->is_string() ? std::string(id->as_string()) : util::json_compact(id ? *id : nullptr)));
  }
  // A benchmark that failed for another reason keeps that reason; only one that would otherwise be
  // complete is given this one.
  if (run.state == "complete" && split.kept.empty()) {
    run.state = "invalid";
    run.failure = "no valid measured run";
  }
  json::object record = store::serialize(build_record(run, std::move(split.kept), split.excluded));
  fs::path path = *compare::benchmark_record_path(context.store, run.id);
  // The parent directory is created first, and the record is written durably so it can be found
  // again later.
  if (auto made = util::ensure_dir(path.parent_path()); !made)
    return util::fail(fmt::format("could not store the benchmark result: {}", util::error_text(made.error())));
  if (auto written = util::write_json_durable(path, record); !written)
    return util::fail(fmt::format("could not store the benchmark result: {}", util::error_text(written.error())));
  return json::value(std::move(record));
}

}  // namespace bench
