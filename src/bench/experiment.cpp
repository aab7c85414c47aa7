// The experiment: a baseline and a candidate benchmark, an optional
// verification build with the candidate settings, and the verdict.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "bench/bench.hpp"
#include "bench/record.hpp"
#include "bench/run.hpp"
#include "bench/synthetic_edit.hpp"
#include "compare/comparison.hpp"
#include "compare/reference.hpp"
#include "store/benchmark_record.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/quote.hpp"
#include "util/random.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"
#include "util/toml.hpp"

namespace bench {

namespace json = boost::json;

namespace {

// Stored in every experiment result as candidate_settings.isolation.
constexpr std::string_view kIsolation =
    "applied through `cargo --config` and the environment for these runs only; no file in the repository was changed";

void say(std::string_view name, std::string_view what) {
  ui::write_locked(ui::StdStream::Err, fmt::format("     Experiment `{}`: {}\n", name, what));
}

// A candidate whose Cargo failed did not build; one stopped for another
// reason (a source changed under it, no run analysed) says why instead.
bool cargo_failed(const store::BenchmarkRecord& record) {
  // A nonzero exit code or a terminating signal in any sample counts as a failed Cargo; a sample
  // with no exit code and no signal does not.
  return std::any_of(record.runs.begin(), record.runs.end(), [](const store::BenchmarkSample& sample) {
    return (sample.exit_code && *sample.exit_code != 0) || sample.signal;
  });
}

// Accepts any of the three JSON number kinds and returns null for a missing member or one of
// another type.
std::optional<double> number(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_double()) return value->as_double();
  if (value->is_int64()) return static_cast<double>(value->as_int64());
  if (value->is_uint64()) return static_cast<double>(value->as_uint64());
  return std::nullopt;
}

double noise_of(const store::BenchmarkRecord& record) {
  auto noise = number(util::json_path(record.summary, "distributions.wall_time_ns.relative_stddev_percent"));
  // A missing, zero or negative relative standard deviation counts as no noise, so
  // experiment_verdict's 1% floor decides then.
  return noise && *noise > 0 ? *noise : 0.0;
}

// Finds the entry of the comparison's metrics array whose metric field equals the name; a missing
// or non-array metrics member gives null.
const json::value* metric_of(const json::value& comparison, std::string_view metric) {
  const auto* metrics = util::json_member(comparison, "metrics");
  if (!metrics || !metrics->is_array()) return nullptr;
  for (const auto& element : metrics->as_array()) {
    const auto* name = util::json_member(element, "metric");
    if (name && name->is_string() && name->as_string() == metric) return &element;
  }
  return nullptr;
}

// Turns an environment name into a key setting_effect_text can match, e.g. CARGO_PROFILE_DEV_DEBUG
// becomes cargo-profile-dev-debug, which ends in debug and gets the debugging text.
std::string effect_key_of_env(std::string_view name) {
  std::string key = util::ascii_lower(name);
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

util::Result<void> check_request(const ExperimentRequest& request) {
  // Each value must parse as TOML before anything runs; the one that does not is quoted back with
  // any secret in it redacted.
  for (const auto& value : request.cargo_config)
    if (!util::parse_toml(value, "--set"))
      return util::fail(fmt::format("--set {} is not a valid Cargo `--config` assignment (TOML `key = value`)",
                                    util::quote_text(util::redact_arg(value))));
  // A candidate with no setting would measure the baseline twice, so at least one Cargo config
  // value or environment variable is required.
  if (request.cargo_config.empty() && request.environment.empty())
    return util::fail(
        "an experiment needs at least one candidate setting (--set KEY=VALUE, --env KEY=VALUE, "
        "--linker, --codegen-units, --debug)");
  return {};
}

struct Verification {
  json::object record;
  bool failed = false;
};

util::Result<Verification> verify_candidate(const ExperimentRequest& request, bool built,
                                            const store::BenchmarkRecord& candidate, const BenchmarkContext& context) {
  Verification verification;
  // Both early returns still set performed to false in the record, which judge reads later with
  // at.
  if (!request.verify) {
    verification.record = {{"performed", false}, {"reason", "no --verify command was given"}};
    return verification;
  }
  if (!built) {
    verification.record = {{"performed", false}, {"reason", "the candidate did not build"}};
    return verification;
  }
  say(request.name, "verifying the candidate");
  SessionCall call;
  // The verification gets exactly the candidate's config values and environment and builds in the
  // candidate benchmark's build directory, so it reuses what the candidate already built.
  for (const auto& value : request.cargo_config) {
    call.args.push_back("--config");
    call.args.push_back(value);
  }
  call.args.insert(call.args.end(), request.verify->begin(), request.verify->end());
  call.env = request.environment;
  fs::path build_dir = candidate.build_directory;
  call.env.emplace_back("CARGO_TARGET_DIR", build_dir.string());
  call.env.emplace_back("CARGO_BUILD_BUILD_DIR", build_dir.string());
  call.artifacts_dir = build_dir / ".zelko-artifacts";
  call.scenario = {{"name", "verification"}, {"experiment", request.name}};
  // The verification session is not analysed as it ends, since no timing is taken from it.
  call.analyze_now = false;
  auto outcome = context.run_session(call);
  if (!outcome) return tl::unexpected(outcome.error());
  if (auto signal = outcome->cancelled_by ? outcome->cancelled_by : context.interrupted())
    return util::fail(fmt::format("the experiment was interrupted by signal {}", *signal));
  // Comparing the optional exit code with 0 means a session ended by a signal, which has no exit
  // code, counts as failed.
  const bool passed = outcome->exit_code == 0;
  verification.failed = !passed;
  json::array command;
  for (auto& arg : util::redact_args(*request.verify)) command.emplace_back(std::move(arg));
  verification.record = {{"performed", true},
                         {"passed", passed},
                         {"exit_code", outcome->exit_code ? json::value(*outcome->exit_code) : json::value(nullptr)},
                         {"command", std::move(command)}};
  return verification;
}

// The settings as the result keeps them: what Cargo gets, secrets redacted.
json::object candidate_settings(const ExperimentRequest& request) {
  json::array environment;
  for (const auto& [name, value] : request.environment)
    environment.emplace_back(fmt::format("{}={}", name, util::redact_env_value(name, value)));
  return {{"cargo_config", shown_overlays(request.cargo_config)},
          {"environment", std::move(environment)},
          {"isolation", kIsolation}};
}

json::array setting_effects(const ExperimentRequest& request) {
  json::array effects;
  for (const auto& value : request.cargo_config)
    effects.push_back(json::object{{"setting", util::redact_arg(value)}, {"risk", setting_effect_text(value)}});
  for (const auto& [name, value] : request.environment)
    effects.push_back(json::object{{"setting", name}, {"risk", setting_effect_text(effect_key_of_env(name))}});
  return effects;
}

// Everything one experiment learns, filled in by the steps of
// `run_experiment` in their order.
struct Experiment {
  const ExperimentRequest& request;
  const BenchmarkOptions& options;
  const BenchmarkContext& context;
  // Kept in the Experiment, so the benchmark lock lasts from hold_benchmarks until run_experiment
  // returns, after the result is stored.
  std::optional<util::LockFile> lock{};
  store::BenchmarkRecord baseline{};
  store::BenchmarkRecord candidate{};
  bool built = false;  // the candidate's benchmark completed
  Verification verification{};
  json::value comparison{};
  VerdictFacts facts{};
  std::string status{};
  std::string reason{};
  json::object result{};
};

// One benchmark or experiment at a time in a workspace: both edit its
// sources and measure the machine.
util::Result<void> hold_benchmarks(Experiment& run) {
  // Outside a workspace no lock is taken; the baseline's run_benchmark_locked then fails because
  // there is no workspace root.
  if (!run.context.store.root) return {};
  auto taken = lock_benchmarks(run.context.store);
  if (!taken) return tl::unexpected(taken.error());
  run.lock.emplace(std::move(*taken));
  return {};
}

// A baseline that did not complete leaves nothing to compare against.
util::Result<void> measure_baseline(Experiment& run) {
  BenchmarkOptions baseline_options = run.options;
  baseline_options.label = "baseline";
  say(run.request.name, "measuring the baseline");
  // The locked variant is used because the experiment already holds the lock.
  auto baseline = run_benchmark_locked(baseline_options, run.context);
  if (!baseline) return tl::unexpected(baseline.error());
  run.baseline = store::parse_benchmark_record(*baseline);
  if (run.baseline.state != "complete") {
    // The reason falls back from the failure text to the state and then to "unknown", so the
    // message never shows empty parentheses.
    std::string why = run.baseline.failure.value_or("");
    if (why.empty()) why = run.baseline.state;
    if (why.empty()) why = "unknown";
    return util::fail(fmt::format("the baseline benchmark did not complete ({}); nothing to compare against", why));
  }
  return {};
}

// The same benchmark with the candidate settings; one that does not
// complete is judged, not an error.
util::Result<void> measure_candidate(Experiment& run) {
  const ExperimentRequest& request = run.request;
  BenchmarkOptions candidate_options = run.options;
  // A label of its own gives the candidate a separate build directory, e.g. name "lld" gives label
  // candidate-lld.
  candidate_options.label = fmt::format("candidate-{}", request.name);
  // The request's settings replace the options' overlays and environment instead of being added to
  // them.
  candidate_options.overlays = request.cargo_config;
  candidate_options.env = request.environment;
  say(request.name, "measuring the candidate");
  auto candidate = run_benchmark_locked(candidate_options, run.context);
  if (!candidate) return tl::unexpected(candidate.error());
  run.candidate = store::parse_benchmark_record(*candidate);
  // An incomplete candidate is kept as a record and judged later rather than returned as an error.
  run.built = run.candidate.state == "complete";
  return {};
}

util::Result<void> verify(Experiment& run) {
  auto verification = verify_candidate(run.request, run.built, run.candidate, run.context);
  if (!verification) return tl::unexpected(verification.error());
  run.verification = std::move(*verification);
  return {};
}

// The two summaries side by side: the wall time's change against the noise
// of the noisier side.
void compare_sides(Experiment& run) {
  // compare_records works on the two stored summaries; the wall-time delta and the comparability
  // state are both read back out of its JSON.
  run.comparison = compare::compare_records(run.baseline.summary, run.candidate.summary);
  const json::value* wall = metric_of(run.comparison, "wall_time_ns");
  run.facts.delta_percent = number(wall ? util::json_member(*wall, "delta_percent") : nullptr);
  // The larger of the two noise levels is used, so a single noisy side is enough to widen the band
  // the change must exceed.
  run.facts.noise_percent = std::max(noise_of(run.baseline), noise_of(run.candidate));
  const auto* comparability = util::json_path(run.comparison, "comparability.state");
  run.facts.incomparable = comparability && comparability->is_string() && comparability->as_string() == "incomparable";
}

void judge(Experiment& run) {
  VerdictFacts& facts = run.facts;
  facts.built = run.built;
  if (!run.built) {
    std::string why = run.candidate.failure.value_or("");
    if (why.empty() && run.candidate.mutation) why = run.candidate.mutation->restore_error.value_or("");
    // A specific reason replaces the default only when Cargo itself did not fail; a nonzero exit
    // or signal leaves experiment_verdict's "did not build" text.
    if (!cargo_failed(run.candidate) && !why.empty()) facts.failure = why;
  }
  // verify must have run before this, since every record verify_candidate returns sets performed
  // and at would throw without it.
  facts.verified = run.verification.record.at("performed").as_bool();
  facts.verification_failed = run.verification.failed;
  std::tie(run.status, run.reason) = experiment_verdict(facts);
}

void build_result(Experiment& run) {
  const ExperimentRequest& request = run.request;
  const auto& delta = run.facts.delta_percent;
  json::object build;
  build["wall_time_delta_percent"] = delta ? json::value(*delta) : json::value(nullptr);
  build["noise_percent"] = run.facts.noise_percent;
  // Faster means a negative wall-time delta; with no delta both fields are null rather than false.
  build["faster"] = delta ? json::value(*delta < 0) : json::value(nullptr);
  const json::value* output = metric_of(run.comparison, "output_bytes_written");
  const json::value* output_delta = output ? util::json_member(*output, "delta") : nullptr;

  json::object& result = run.result;
  result["schema_version"] = "1.0";
  result["id"] = util::new_ulid();
  result["kind"] = "experiment";
  result["name"] = request.name;
  result["status"] = run.status;
  result["reason"] = run.reason;
  result["candidate_settings"] = candidate_settings(request);
  result["dimensions"] = {{"build", std::move(build)},
                          {"runtime_and_debugging", setting_effects(request)},
                          {"output_size_delta_bytes", output_delta ? *output_delta : json::value(nullptr)}};
  // The verification record and the comparison are moved into the result, so build_result must be
  // the last step that reads them.
  result["verification"] = std::move(run.verification.record);
  result["comparison"] = std::move(run.comparison);
  result["baseline_benchmark"] = run.baseline.id;
  result["candidate_benchmark"] = run.candidate.id;
  // A configuration is proposed only for a candidate that was measured beyond the noise; invalid
  // and inconclusive ones get null.
  if (run.status == "verified" || run.status == "measured-unverified")
    result["proposed_config"] = {{"file", ".cargo/config.toml or Cargo.toml (review required)"},
                                 {"settings", shown_overlays(request.cargo_config)},
                                 {"note", "profile, linker and flag changes are never applied automatically"}};
  else
    result["proposed_config"] = nullptr;
}

// Stored beside the benchmarks it compares, while the lock is still held.
util::Result<json::value> store_result(Experiment& run) {
  // The result takes a new ULID of its own and is stored at the path the store gives that id, like
  // a benchmark record.
  fs::path path = *compare::benchmark_record_path(run.context.store, run.result["id"].as_string());
  if (auto written = util::write_json_durable(path, run.result); !written)
    return util::fail(fmt::format("could not store the experiment result: {}", util::error_text(written.error())));
  return json::value(std::move(run.result));
}

}  // namespace

std::string profile_setting(std::string_view profile, std::string_view key, std::string_view value) {
  auto bare = [&] {
    // codegen-units is always bare, as are the literal values true and false.
    if (key == "codegen-units" || value == "true" || value == "false") return true;
    std::string_view digits = value;
    // One leading sign is allowed, and the rest must be a nonempty run of decimal digits; since
    // digits is nonempty, value is too, so value.front() below is valid.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // from_chars does not accept a leading plus, so it is dropped before parsing; a minus stays
    // and is parsed.
    std::string_view parsed = value.front() == '+' ? value.substr(1) : value;
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), number);
    // Bare only when the whole text fits an int64: ("release", "opt-level", "3") gives
    // profile.release.opt-level=3, "s" gives opt-level="s", and a 25-digit number overflows and is
    // quoted.
    return error == std::errc() && end == parsed.data() + parsed.size();
  };
  if (bare()) return fmt::format("profile.{}.{}={}", profile, key, value);
  return fmt::format("profile.{}.{}=\"{}\"", profile, key, value);
}

std::string linker_setting(std::string_view host, std::string_view linker) {
  // E.g. host x86_64-unknown-linux-gnu and linker lld give
  // target.x86_64-unknown-linux-gnu.rustflags=["-C","link-arg=-fuse-ld=lld"].
  return fmt::format("target.{}.rustflags=[\"-C\",\"link-arg=-fuse-ld={}\"]", host, linker);
}

std::pair<std::string, std::string> experiment_verdict(const VerdictFacts& facts) {
  // The checks run in order: a build failure, then a failed verification, both invalid before any
  // timing is looked at.
  if (!facts.built) return {"invalid", facts.failure.value_or("the candidate settings did not build")};
  if (facts.verification_failed)
    return {"invalid",
            "the verification command failed with the candidate settings; the candidate is rejected regardless of "
            "build time"};
  // The noise band never drops below 1%: with noise 0.4% a delta of -0.8% is inconclusive, while
  // with noise 2.5% a delta of -3.2% lies outside the band.
  const double threshold = std::max(facts.noise_percent, 1.0);
  if (facts.incomparable) return {"inconclusive", "baseline and candidate ran in incomparable environments"};
  // A missing delta is also inconclusive and is printed as +0.0% in the reason.
  if (!facts.delta_percent || std::abs(*facts.delta_percent) <= threshold)
    return {"inconclusive",
            fmt::format("the difference ({:+.1f}%) is within run-to-run noise (+/-{:.1f}%); collect more samples "
                        "with --reps",
                        facts.delta_percent.value_or(0.0), threshold)};
  if (facts.verified) return {"verified", "measured and functionally verified"};
  return {"measured-unverified", "measured, but not functionally verified; rerun with --verify before adopting it"};
}

std::string_view setting_effect_text(std::string_view setting) {
  // Only the key before the first `=` is matched, and the first rule that matches wins, so a key
  // containing codegen-units never reaches the later rules.
  std::string_view key = setting.substr(0, setting.find('='));
  auto has = [&](std::string_view part) { return key.find(part) != std::string_view::npos; };
  if (has("codegen-units"))
    return "more codegen units parallelise code generation but can reduce generated-code performance; fewer do the "
           "opposite";
  if (has("opt-level")) return "lower optimization shortens builds and slows the produced code";
  if (has("lto"))
    return "less link-time optimization shortens linking and can reduce runtime performance and increase binary size";
  // ends_with catches keys such as profile.dev.debug, while debuginfo, split-debuginfo and strip
  // may appear anywhere in the key.
  if (key.ends_with("debug") || has("debuginfo") || has("split-debuginfo") || has("strip"))
    return "no effect on generated code; reduces what a debugger can show (variables, types, or symbols depending on "
           "the setting)";
  if (has("linker") || has("rustflags"))
    return "a different linker or flags must produce a working artifact; only functional verification establishes that";
  if (has("incremental"))
    return "incremental compilation can inhibit optimizations; it is not recommended for release builds";
  return "runtime effect of this setting is not characterised by Zelkorin; verify with the project's own tests and "
         "benchmarks";
}

util::Result<json::value> run_experiment(const ExperimentRequest& request, const BenchmarkOptions& options,
                                         const BenchmarkContext& context) {
  // The settings are checked before the lock is taken, so a bad request never waits on another
  // benchmark.
  if (auto checked = check_request(request); !checked) return tl::unexpected(checked.error());
  Experiment run{request, options, context};
  // The steps run in this fixed order, each filling fields of run that the later steps read; the
  // first three return early with their error.
  if (auto held = hold_benchmarks(run); !held) return tl::unexpected(held.error());
  if (auto measured = measure_baseline(run); !measured) return tl::unexpected(measured.error());
  if (auto measured = measure_candidate(run); !measured) return tl::unexpected(measured.error());
  if (auto verified = verify(run); !verified) return tl::unexpected(verified.error());
  compare_sides(run);
  judge(run);
  build_result(run);
  return store_result(run);
}

}  // namespace bench
