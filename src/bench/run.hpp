#pragma once
// The benchmark run for callers that already hold the workspace's benchmark
// lock (the experiment runs two benchmarks under one).

#include <boost/json/value.hpp>

#include "bench/bench.hpp"
#include "util/error.hpp"

namespace bench {

util::Result<boost::json::value> run_benchmark_locked(const BenchmarkOptions& options, const BenchmarkContext& context);

}  // namespace bench
