#pragma once
// One measured iteration: a Cargo session, then the checks that decide
// whether its time may be used.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench/bench.hpp"
#include "store/benchmark_record.hpp"
#include "util/error.hpp"

namespace bench {

struct IterationArgs {
  std::optional<std::uint64_t> timeout_ns;
  std::vector<std::string> cargo_args;
  EnvPairs env;
  boost::json::object scenario;
  fs::path workspace_root;
  std::vector<fs::path> exclusions;
  fs::path build_dir;
};

struct IterationResult {
  store::BenchmarkSample sample;
  std::optional<boost::json::value> run_record;
  std::optional<int> cancelled_by;
};

util::Result<IterationResult> measure_iteration(const IterationArgs& args, const SessionRunner& run_session);

// Waits for the time limit, polling `done` every 50 ms; sets `timed_out`
// when the limit passed first. Never stops the build.
void watchdog(std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<bool>> timed_out,
              std::uint64_t limit_ns);

// Why a finished iteration's time cannot be used, or nothing.
struct IterationFacts {
  bool timed_out = false;
  std::optional<std::uint64_t> timeout_ns;
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool sources_changed = false;
  bool analysed = false;
};
std::optional<std::string> invalid_reason(const IterationFacts& facts);

}  // namespace bench
