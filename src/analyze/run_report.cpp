/*
 * Turns an analysed build into the report's numeric members. `run_metrics` counts and sums the
 * units by freshness, adds build-script records and Cargo's compiler-artifact messages, and
 * derives parallelism and concurrency. `run_cache` joins the session's cache policy, sccache
 * statistics taken before and after, and the wrapper's per-compile cache results. `edge_records`
 * flattens each unit's dependency list into id pairs. A metric whose input was not observed
 * becomes empty rather than zero, and every sum saturates instead of wrapping.
 */
#include "analyze/run_report.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "cache.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace analyze {

namespace json = boost::json;

namespace {

// An unmeasured metric stays empty, so readers can tell "not observed" apart from a measured 0.
std::optional<std::uint64_t> known(bool measured, std::uint64_t value) {
  if (!measured) return std::nullopt;
  return value;
}

json::value copy_of(const json::value* value) { return value ? *value : json::value(nullptr); }

// A result the wrapper never reported counts as 0.
std::uint64_t cache_result(const CompileEvents& events, const char* result) {
  auto found = events.cache_results.find(result);
  return found == events.cache_results.end() ? 0 : found->second;
}

// Sums over the artifacts' inventory reports; members that are not counts add 0.
std::optional<std::uint64_t> artifact_bytes(const store::ArtifactsSection& artifacts,
                                            std::optional<std::uint64_t> (store::DirectoryInventory::*bytes)() const) {
  // Empty when no inventory was taken. An inventory with directories always gives a number, even
  // 0.
  if (!artifacts.directories) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& directory : *artifacts.directories)
    sum = util::saturating_add(sum, (directory.*bytes)().value_or(0));
  return sum;
}

}  // namespace

// Only compiled or failed units ran the compiler; fresh and restored units did no compile work in
// this run.
bool is_executed(const store::Unit& unit) { return unit.freshness == "compiled" || unit.freshness == "failed"; }

// Sweeps the start (+1) and end (-1) events in time order, keeping the largest running total;
// units lacking a start or a duration are left out.
std::uint64_t max_concurrent_compilers(const std::vector<store::Unit>& units) {
  std::vector<std::pair<std::uint64_t, int>> events;
  for (const auto& unit : units) {
    if (!unit.start_wall_ns || !unit.duration_ns) continue;
    events.emplace_back(*unit.start_wall_ns, 1);
    events.emplace_back(util::saturating_add(*unit.start_wall_ns, *unit.duration_ns), -1);
  }
  // Pairs sort by time, then by change, so at equal times -1 comes before +1. Example: A runs 0–10
  // and B starts at 10; the sweep goes +1, -1, +1 and the peak is 1, not 2.
  std::sort(events.begin(), events.end());
  std::int64_t running = 0, most = 0;
  for (const auto& [time, change] : events) most = std::max(most, running += change);
  return static_cast<std::uint64_t>(most);
}

store::RunMetrics run_metrics(const MetricInputs& in) {
  const auto& units = in.graph.units;
  std::uint64_t executed = 0, restored = 0, failed = 0, fresh = 0, sum_unit = 0, script_runs = 0, output = 0, cpu = 0,
                scripts_ran = 0;
  bool any_cpu = false;
  std::optional<std::uint64_t> peak_rss;
  bool any_executed = false;
  for (const auto& unit : units) {
    if (unit.freshness == "restored") ++restored;
    if (unit.freshness == "failed") ++failed;
    if (unit.freshness == "fresh") ++fresh;
    // Build-script run time is summed for every such unit, whether or not it counts as executed
    // below.
    if (unit.kind == "build-script-run") script_runs = util::saturating_add(script_runs, unit.duration_ns.value_or(0));
    if (!is_executed(unit)) continue;
    any_executed = true;
    ++executed;
    sum_unit = util::saturating_add(sum_unit, unit.duration_ns.value_or(0));
    output = util::saturating_add(output, unit.output_bytes.value_or(0));
    if (unit.cpu_ns) {
      any_cpu = true;
      cpu = util::saturating_add(cpu, *unit.cpu_ns);
    }
    // The peak is the largest single unit's RSS, not a sum over concurrent units.
    if (unit.max_rss_bytes) peak_rss = std::max(peak_rss.value_or(0), *unit.max_rss_bytes);
  }
  for (const auto& record : in.graph.build_scripts) {
    const auto* ran = record.if_contains("ran_in_session");
    if (ran && ran->is_bool() && ran->get_bool()) ++scripts_ran;
  }
  std::uint64_t artifacts_seen = 0, fresh_seen = 0;
  // Counts are taken only when the messages parsed as an array; otherwise `in.messages` is null
  // and the fresh count below stays empty.
  if (in.messages)
    for (const auto& message : *in.messages) {
      if (!is_compiler_artifact(message)) continue;
      ++artifacts_seen;
      const auto* flag = util::json_member(message, "fresh");
      if (flag && flag->is_bool() && flag->get_bool()) ++fresh_seen;
    }

  const bool observed = in.observed;
  store::RunMetrics metrics;
  metrics.wall_time_ns = in.duration_ns;
  metrics.critical_path_ns = known(any_executed, in.model.path_length_ns);
  metrics.sum_unit_time_ns = known(observed, sum_unit);
  metrics.build_script_run_time_ns = known(observed, script_runs);
  // Example: 30 s of unit time plus 6 s of scripts over a 12 s wall time gives 3.0. A zero
  // duration leaves the ratio unset instead of dividing by zero.
  if (observed && in.duration_ns != 0) {
    double ratio =
        static_cast<double>(util::saturating_add(sum_unit, script_runs)) / static_cast<double>(in.duration_ns);
    metrics.average_parallelism = std::round(ratio * 100.0) / 100.0;
  }
  metrics.max_concurrent_compilers = known(observed, max_concurrent_compilers(units));
  metrics.cpu_time_ns = known(any_cpu, cpu);
  metrics.peak_rss_bytes = peak_rss;
  // With messages, every compiler artifact Cargo reported counts. Without them, only fresh and
  // executed units count, and restored units are left out.
  metrics.units_observed = known(observed, in.messages ? artifacts_seen : fresh + executed);
  metrics.units_compiled = known(observed, executed);
  metrics.units_restored = known(observed, restored);
  metrics.units_failed = known(observed, failed);
  metrics.units_fresh = known(in.messages != nullptr, fresh_seen);
  metrics.units_fresh_referenced = known(observed, fresh);
  metrics.build_scripts_run = known(observed, scripts_ran);
  metrics.probe_invocations = in.events.other_events;
  metrics.build_script_compiler_invocations = known(observed, in.events.non_unit_compiles);
  metrics.build_script_compiler_time_ns = known(observed, in.events.non_unit_time_ns);
  metrics.output_bytes_written = known(observed, output);
  metrics.artifact_logical_bytes = artifact_bytes(in.artifacts, &store::DirectoryInventory::logical_bytes);
  metrics.artifact_allocated_bytes = artifact_bytes(in.artifacts, &store::DirectoryInventory::allocated_bytes);
  return metrics;
}

store::CacheSection run_cache(const json::value& session_policy, const CompileEvents& events,
                              const std::vector<store::Unit>& units) {
  const json::value* policy = util::json_member(session_policy, "cache");
  auto policy_member = [&](std::string_view name) {
    return copy_of(policy ? util::json_member(*policy, name) : nullptr);
  };
  const auto* policy_object = policy ? policy->if_object() : nullptr;
  const json::value* before = policy_object ? policy_object->if_contains("stats_before") : nullptr;
  const json::value* after = policy_object ? policy_object->if_contains("stats_after") : nullptr;
  const bool sccache_active = util::is_true(policy ? util::json_member(*policy, "sccache_active") : nullptr);

  store::CacheSection cache;
  cache.state = policy_member("state");
  // Both snapshots are needed for a delta. With either one missing, no unit breakdown is given and
  // the reason goes into `unavailable`.
  if (before && after) {
    cache.statistics = cache::sccache_delta(*before, *after);
    cache.provider = util::optional_text(cache.statistics->if_contains("provider"));
    std::uint64_t cacheable = 0, linking = 0, incremental = 0;
    for (const auto& unit : units) {
      if (!is_executed(unit)) continue;
      // Each category is chosen by the prefix of the unit's cacheability text.
      std::string_view text = unit.cacheability;
      if (text.starts_with("cacheable")) ++cacheable;
      if (text.starts_with("non-cacheable: crate type")) ++linking;
      if (text.starts_with("non-cacheable: incremental")) ++incremental;
    }
    cache.units = {cacheable, linking, incremental};
  } else {
    if (sccache_active) cache.provider = "sccache";
    cache.detail = policy_member("detail");
    cache.unavailable =
        sccache_active ? "sccache statistics could not be read for this session" : "no compiler cache is active";
  }
  auto& artifacts = cache.artifacts;
  artifacts.state = policy_member("artifacts");
  // Keys are the wrapper's result words; "off" means the wrapper did not cache that compile.
  artifacts.restored = cache_result(events, "hit");
  artifacts.stored = cache_result(events, "stored");
  artifacts.missed = cache_result(events, "miss");
  artifacts.not_cacheable = cache_result(events, "off");
  artifacts.restore_time_ns = events.restore_time_ns;
  artifacts.restored_with_foreign_out_dir = events.restored_with_foreign_out_dir;
  return cache;
}

// Edges whose dependency index lies past the units are skipped. An rmeta edge is labelled
// "metadata", any other "link".
std::vector<store::Edge> edge_records(const UnitGraph& graph) {
  std::vector<store::Edge> edges;
  for (std::size_t to = 0; to < graph.units.size() && to < graph.edges.size(); ++to)
    for (const auto& edge : graph.edges[to]) {
      if (edge.dependency >= graph.units.size()) continue;
      edges.push_back({graph.units[edge.dependency].id, graph.units[to].id, edge.rmeta ? "metadata" : "link",
                       edge.basis, edge.why});
    }
  return edges;
}

}  // namespace analyze
