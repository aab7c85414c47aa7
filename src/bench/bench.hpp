#pragma once
// Measurement of builds: benchmarks of named scenarios in build directories
// of their own, and experiments that compare candidate settings given only
// as `cargo --config` values and environment variables of their runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace bench {

namespace fs = std::filesystem;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One benchmark's request. The command line never sets `overlays`, `env` or
// `label`: the experiment does.
struct BenchmarkOptions {
  std::string scenario;
  std::vector<std::string> cargo_args;  // empty: the scenario's own
  std::vector<std::string> overlays;    // each passed as `--config <value>`
  EnvPairs env;
  std::string label = "default";
  std::optional<fs::path> edit;
  std::optional<std::uint64_t> timeout_ns;
  std::uint32_t reps = 3;
  std::uint32_t warmups = 1;
  bool allow_mutation = false;
};

BenchmarkOptions default_benchmark_options(std::string_view scenario);

// One Cargo session as a benchmark orders it: its artifact cache inside the
// benchmark's build directory, the scenario value recorded with the run,
// Cargo's own output on the terminal.
struct SessionCall {
  std::vector<std::string> args;
  EnvPairs env;
  fs::path artifacts_dir;
  boost::json::object scenario;
  bool analyze_now = true;  // whatever `measurement.finalize` says
};

struct SessionResult {
  std::optional<std::string> session_id;  // none when the session was not recorded
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::optional<boost::json::value> report;  // the analysed run report
  std::optional<int> cancelled_by;           // the signal that asked the front end to end
};

using SessionRunner = std::function<util::Result<SessionResult>(const SessionCall&)>;

// What a benchmark works with: the caller's workspace, settings and the way
// it runs sessions and prints failures (only a command handler prints a FAIL
// line).
struct BenchmarkContext {
  util::Layout layout;
  util::Environment env;
  fs::path cwd;
  store::WorkspaceStore store;
  config::EffectiveSettings settings;
  SessionRunner run_session;
  std::function<void(std::string_view)> print_failure;
  // The signal that asked the process to end, if one came.
  std::function<std::optional<int>()> interrupted = [] { return std::optional<int>(); };
  // From here on Ctrl-C and termination requests end the benchmark through
  // `interrupted`, the source restored; called before the first build.
  std::function<void()> catch_signals = [] {};
};

// The benchmark's record (also stored in `<store>/benchmarks/<id>.json`).
util::Result<boost::json::value> run_benchmark(const BenchmarkOptions& options, const BenchmarkContext& context);

struct ExperimentRequest {
  std::string name = "candidate";
  std::vector<std::string> cargo_config;
  EnvPairs environment;
  std::optional<std::vector<std::string>> verify;
};

// The experiment's result (stored beside the benchmark records).
util::Result<boost::json::value> run_experiment(const ExperimentRequest& request, const BenchmarkOptions& options,
                                                const BenchmarkContext& context);

// "profile.<profile>.<key>=<value>": the value bare when it reads as a
// boolean or a 64-bit integer (always for codegen-units), quoted otherwise.
std::string profile_setting(std::string_view profile, std::string_view key, std::string_view value);

// The host's compiler flags that make the linker driver use `linker`.
std::string linker_setting(std::string_view host, std::string_view linker);

// What the verdict of an experiment rests on.
struct VerdictFacts {
  bool built = true;
  std::optional<std::string> failure;  // why a candidate that built nothing wrong is invalid
  bool verified = false;               // a verification ran
  bool verification_failed = false;
  std::optional<double> delta_percent;  // of the wall time, candidate against baseline
  double noise_percent = 0;
  bool incomparable = false;
};
// (status, reason).
std::pair<std::string, std::string> experiment_verdict(const VerdictFacts& facts);

// What a setting may do to the produced code, by its key.
std::string_view setting_effect_text(std::string_view setting);

}  // namespace bench
