#include "bench/iteration.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "compare/comparable.hpp"
#include "discover/snapshot.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"

namespace bench {

namespace json = boost::json;

void watchdog(std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<bool>> timed_out,
              std::uint64_t limit_ns) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit_ns);
  while (!done->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out->exchange(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> invalid_reason(const IterationFacts& facts) {
  if (facts.timed_out) return fmt::format("timed out after {}", util::format_duration_ns(facts.timeout_ns.value_or(0)));
  if (facts.exit_code == 0) {
    if (facts.sources_changed) return "source files changed during the measurement";
  } else if (facts.exit_code) {
    return fmt::format("cargo exited with status {}", *facts.exit_code);
  } else {
    return fmt::format("cargo was terminated by signal {}", facts.signal.value_or(0));
  }
  if (!facts.analysed) return "the run could not be analysed";
  return std::nullopt;
}

util::Result<IterationResult> measure_iteration(const IterationArgs& args, const SessionRunner& run_session) {
  auto before = discover::workspace_snapshot_digest(args.workspace_root, args.exclusions);
  SessionCall call{args.cargo_args, args.env, args.build_dir / ".zelko-artifacts", args.scenario, true};

  auto done = std::make_shared<std::atomic<bool>>(false);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> guard;
  if (args.timeout_ns) {
    try {
      guard.emplace(watchdog, done, timed_out, *args.timeout_ns);
    } catch (...) {
      // Without its thread the limit is not watched; the build is measured all the same.
    }
  }
  auto outcome = run_session(call);
  done->exchange(true);
  if (guard) guard->join();
  if (!outcome) return tl::unexpected(outcome.error());

  auto after = discover::workspace_snapshot_digest(args.workspace_root, args.exclusions);
  IterationResult result;
  result.cancelled_by = outcome->cancelled_by;
  if (outcome->report) result.run_record = compare::comparable_from_run(*outcome->report);
  IterationFacts facts{timed_out->load(),
                       args.timeout_ns,
                       outcome->exit_code,
                       outcome->signal,
                       before.digest != after.digest || before.files != after.files,
                       result.run_record.has_value()};
  auto reason = invalid_reason(facts);

  auto& sample = result.sample;
  sample.run_id = outcome->session_id;
  sample.phase = util::optional_text(args.scenario.if_contains("phase"));
  sample.iteration = util::unsigned_member(args.scenario, "iteration");
  if (result.run_record)
    sample.wall_time_ns = util::unsigned_of(util::json_path(*result.run_record, "metrics.wall_time_ns"));
  sample.exit_code = outcome->exit_code;
  sample.signal = outcome->signal;
  sample.valid = !reason.has_value();
  sample.invalid_reason = reason;
  return result;
}

}  // namespace bench
