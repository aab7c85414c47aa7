#pragma once
// The pieces of the benchmark record that are built apart from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench/bench.hpp"
#include "store/benchmark_record.hpp"

namespace bench {

// Cargo `--config` values as records and output show them, their secrets
// redacted; Cargo itself gets them as given.
boost::json::array shown_overlays(const std::vector<std::string>& overlays);

// The scenario value each iteration's session records with its run.
boost::json::object iteration_scenario(const BenchmarkOptions& options, std::string_view cache_state,
                                       std::string_view benchmark_id, std::string_view phase, std::uint32_t iteration);

// A run set aside because it ran with another compiler or machine class.
store::ExcludedRun excluded_run_entry(const boost::json::value& run_record);

store::BenchmarkMutation mutation_summary(const fs::path& file, const std::optional<std::string>& restore_error);

// Measured samples whose `valid` is not true.
std::uint64_t count_discarded_samples(const std::vector<store::BenchmarkSample>& samples);

}  // namespace bench
