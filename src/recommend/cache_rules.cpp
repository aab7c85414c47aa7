#include "recommend/cache_rules.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "recommend/recommendation.hpp"
#include "recommend/report_fields.hpp"
#include "store/run_report.hpp"
#include "util/numbers.hpp"
#include "util/time.hpp"

namespace recommend {

namespace json = boost::json;

namespace {

json::object keep_incremental() {
  return store::serialize(store::RecommendationAlternative{
      .id = "keep-incremental",
      .action = "keep incremental compilation; sccache then only serves dependency crates",
      .suits = "a developer editing one checkout repeatedly",
      .default_for = "local-dev",
      .config = std::nullopt,
  });
}

json::object disable_incremental(std::string_view workload) {
  return store::serialize(store::RecommendationAlternative{
      .id = "disable-incremental",
      .action = "set incremental = \"off\" for this workload so sccache can cache workspace crates",
      .suits = "clean or ephemeral runners that cannot reuse incremental state",
      .default_for = std::nullopt,
      .config = fmt::format("[incremental]\n{} = \"off\"", workload),
  });
}

}  // namespace

std::string_view run_workload(const json::value& report) {
  const auto* workload = field(report, "policy.workload");
  return workload && workload->is_string() ? std::string_view(workload->get_string()) : "local-dev";
}

void add_cache_strategy_choice(const json::value& report, json::array& out) {
  const auto* conflict = field(report, "policy.incremental.sccache_conflict");
  if (!conflict || !conflict->is_bool() || !conflict->get_bool()) return;
  const std::uint64_t units = count_or_zero(report, "policy.incremental.observed.units_incremental");
  const std::string_view workload = run_workload(report);
  auto record = new_recommendation({
      .id = "rec:cache-strategy:incremental-vs-sccache",
      .rule = "cache_strategy_choice",
      .category = "cache",
      .title = "Incremental compilation and sccache are competing for the same units",
      .evidence = {fmt::format("{} unit(s) were compiled incrementally while sccache was the active rustc wrapper",
                               units),
                   "sccache cannot cache rustc invocations that use incremental compilation",
                   fmt::format("workload class: {}", workload)},
      .confidence = "high",
      .risk = "low",
      .effort = "low",
      .impact = unknown_impact("which strategy is faster depends on the workload; neither is assumed"),
      .verification = "zelko experiment --env CARGO_INCREMENTAL=0 --scenario small-edit -- build   (and the same "
                      "with --scenario clean for CI-like runs)",
      .compatibility = "disabling incremental compilation slows repeated edits in a persistent checkout; it is not "
                       "recommended for local development unless the experiment shows a win",
      .remediation = "safe",
  });
  set_impacted_scenarios(record, {"small-edit", "clean"});
  // CI runners rarely keep incremental state, so there the cache comes first.
  record["alternatives"] = workload == "ci" ? json::array{disable_incremental(workload), keep_incremental()}
                                            : json::array{keep_incremental(), disable_incremental(workload)};
  record["choice"] = "experiment: pick one alternative per workload; they are mutually exclusive";
  out.emplace_back(std::move(record));
}

void add_low_hit_rate(const json::value& report, json::array& out) {
  const auto cache = store::cache_of(report);
  const auto hits = cache.hits();
  const auto misses = cache.misses();
  if (!hits || !misses) return;
  const std::uint64_t cacheable = util::saturating_add(*hits, *misses);
  // Under 30 % of the cacheable requests, in whole numbers; 128 bits so that
  // no recorded count wraps.
  using Wide = unsigned __int128;
  if (cacheable < 20 || Wide(*hits) * 10 >= Wide(cacheable) * 3) return;
  auto record = new_recommendation({
      .id = "rec:cache:low-hit-rate",
      .rule = "cache_low_hit_rate",
      .category = "cache",
      .title = fmt::format("sccache served {}/{} cacheable requests", *hits, cacheable),
      .evidence = {fmt::format("{} hits, {} misses, {} non-cacheable out of {} compile requests", *hits, *misses,
                               cache.non_cacheable().value_or(0), cache.requests().value_or(0)),
                   fmt::format("cache lookups took {}, writes {}",
                               util::format_duration_ns(cache.lookup_time_ns().value_or(0)),
                               util::format_duration_ns(cache.write_time_ns().value_or(0)))},
      .confidence = "medium",
      .risk = "low",
      .effort = "medium",
      .impact = unknown_impact("a first build after a toolchain or flag change legitimately misses; compare a second "
                               "run before acting"),
      .verification = "repeat the same build from a clean target directory and compare `zelko cache status`; hits "
                      "should dominate on the second run",
      .compatibility = "differing absolute checkout paths, RUSTFLAGS or toolchains fragment cache keys; none of them "
                       "may be normalised silently",
      .remediation = "none",
  });
  set_impacted_scenarios(record, {"clean"});
  out.emplace_back(std::move(record));
}

}  // namespace recommend
