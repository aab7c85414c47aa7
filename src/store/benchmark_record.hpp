#pragma once
// The benchmark record, `benchmarks/<id>.json`: one benchmark's runs and the
// summary of its valid measured ones. Bench writes it; the benchmark text,
// comparisons against `benchmark:ID` and the experiment read it back.
//
// Its members, in the order they are written:
//   schema_version "1.0", id, kind "benchmark", state ("complete" or
//   "invalid"), failure (text or null)
//   scenario       {name, cache_state, label, overlays [text], env [text]}
//   command        [text]: `cargo` and its arguments, secrets redacted
//   build_directory
//   requested      {repetitions, warmups, timeout_ns (or null)}
//   runs           [sample]: {run_id, phase, iteration, wall_time_ns,
//                  exit_code, signal, valid, invalid_reason}, null where a
//                  sample has no value
//   samples_valid, samples_discarded
//   excluded_heterogeneous [{run_id, rustc_version, machine_class}]
//   mutation       {file, restored, restore_error} or null
//   summary        the comparable record of the valid measured runs
// A member that is missing or of another type reads as absent, so an older
// or damaged record never fails its reader.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// One prime, warmup or measured iteration.
struct BenchmarkSample {
  std::optional<std::string> run_id;
  std::optional<std::string> phase;
  std::optional<std::uint64_t> iteration;
  std::optional<std::uint64_t> wall_time_ns;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool valid = false;
  std::optional<std::string> invalid_reason;

  bool operator==(const BenchmarkSample&) const = default;
};

struct BenchmarkScenarioRecord {
  std::string name;
  std::string cache_state;
  std::string label;
  std::vector<std::string> overlays;
  std::vector<std::string> env;  // the names only

  bool operator==(const BenchmarkScenarioRecord&) const = default;
};

struct BenchmarkRequest {
  std::uint64_t repetitions = 0;
  std::uint64_t warmups = 0;
  std::optional<std::uint64_t> timeout_ns;

  bool operator==(const BenchmarkRequest&) const = default;
};

// A run set aside because it ran with another compiler or machine class:
// its members as its run record gave them.
struct ExcludedRun {
  boost::json::value run_id;
  boost::json::value rustc_version;
  boost::json::value machine_class;

  bool operator==(const ExcludedRun&) const = default;
};

// The synthetic edit of a source file, and whether it was undone.
struct BenchmarkMutation {
  std::string file;
  bool restored = false;
  std::optional<std::string> restore_error;

  bool operator==(const BenchmarkMutation&) const = default;
};

struct BenchmarkRecord {
  std::string schema_version = "1.0";
  std::string id;
  std::string kind = "benchmark";
  std::string state;
  std::optional<std::string> failure;
  std::optional<BenchmarkScenarioRecord> scenario;
  std::optional<std::vector<std::string>> command;
  std::string build_directory;
  std::optional<BenchmarkRequest> requested;
  std::vector<BenchmarkSample> runs;
  std::optional<std::uint64_t> samples_valid;
  std::optional<std::uint64_t> samples_discarded;
  std::vector<ExcludedRun> excluded_heterogeneous;
  std::optional<BenchmarkMutation> mutation;
  boost::json::value summary;

  bool operator==(const BenchmarkRecord&) const = default;
};

boost::json::object serialize(const ExcludedRun& run);

boost::json::object serialize(const BenchmarkSample& sample);
BenchmarkSample parse_benchmark_sample(const boost::json::value& value);

boost::json::object serialize(const BenchmarkRecord& record);
BenchmarkRecord parse_benchmark_record(const boost::json::value& value);

}  // namespace store
