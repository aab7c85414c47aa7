#pragma once
// The run report's `metrics`: the run's totals, each a count, a duration in
// nanoseconds or a size in bytes, null when the run could not measure it.
//
//   { "wall_time_ns", "critical_path_ns", "sum_unit_time_ns",
//     "build_script_run_time_ns", "average_parallelism" (a number with two
//     decimals), "max_concurrent_compilers", "cpu_time_ns", "peak_rss_bytes",
//     "units_observed", "units_compiled", "units_restored", "units_failed",
//     "units_fresh", "units_fresh_referenced", "build_scripts_run",
//     "probe_invocations", "build_script_compiler_invocations",
//     "build_script_compiler_time_ns", "output_bytes_written",
//     "artifact_logical_bytes", "artifact_allocated_bytes",
//     "units": {"time": "ns", "size": "bytes"} }

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct RunMetrics {
  std::optional<std::uint64_t> wall_time_ns;
  std::optional<std::uint64_t> critical_path_ns;
  std::optional<std::uint64_t> sum_unit_time_ns;
  std::optional<std::uint64_t> build_script_run_time_ns;
  std::optional<double> average_parallelism;
  std::optional<std::uint64_t> max_concurrent_compilers;
  std::optional<std::uint64_t> cpu_time_ns;
  std::optional<std::uint64_t> peak_rss_bytes;
  std::optional<std::uint64_t> units_observed;
  std::optional<std::uint64_t> units_compiled;
  std::optional<std::uint64_t> units_restored;
  std::optional<std::uint64_t> units_failed;
  std::optional<std::uint64_t> units_fresh;
  std::optional<std::uint64_t> units_fresh_referenced;
  std::optional<std::uint64_t> build_scripts_run;
  std::optional<std::uint64_t> probe_invocations;
  std::optional<std::uint64_t> build_script_compiler_invocations;
  std::optional<std::uint64_t> build_script_compiler_time_ns;
  std::optional<std::uint64_t> output_bytes_written;
  std::optional<std::uint64_t> artifact_logical_bytes;
  std::optional<std::uint64_t> artifact_allocated_bytes;

  bool operator==(const RunMetrics&) const = default;
};

// An unmeasured member is written as null.
boost::json::object serialize(const RunMetrics& metrics);

// A member that is missing, null, negative or not a number reads as
// unmeasured; a value that is no object reads as nothing measured.
RunMetrics parse_run_metrics(const boost::json::value& value);

}  // namespace store
