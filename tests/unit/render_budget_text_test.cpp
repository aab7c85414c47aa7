// The budget result texts, byte for byte, and their fallbacks on damaged
// results.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json_damage.hpp"
#include "render/budget_text.hpp"

namespace {

namespace json = boost::json;

// A failing result against a baseline: a value and a relative check on one
// budget, a passing size budget without a scenario, and a relative check
// that could not be judged.
const char* const kResult = R"({
  "result": "fail", "mode": "blocking", "policy_source": ".zelko/budgets.toml", "noise_percent": 0.0,
  "baseline": {"id": "01JE0", "label": "baseline main", "name": "main"},
  "comparability": {"state": "partially-comparable", "differences": [
    {"field": "environment.machine_class", "what": "machine class", "baseline": "laptop", "candidate": "server",
     "severity": "notable"}]},
  "evaluations": [
    {"metric": "wall_time_ns", "unit": "ns", "scenario": "cold-build", "result": "fail", "checks": [
      {"threshold": "max-value", "limit": 15000000000, "candidate": 12500000000, "result": "pass"},
      {"threshold": "max-increase-percent", "limit_percent": 10, "baseline": 10960000000, "candidate": 12500000000,
       "delta_percent": 14.04, "result": "fail", "reason": null}]},
    {"metric": "peak_rss_bytes", "unit": "bytes", "scenario": null, "result": "pass", "checks": [
      {"threshold": "max-value", "limit": 1073741824, "candidate": 536870912, "result": "pass"}]},
    {"metric": "cache_hit_ratio", "unit": "ratio", "scenario": "warm", "result": "unavailable", "checks": [
      {"threshold": "max-decrease-percent", "limit_percent": 2.5, "baseline": null, "candidate": 0.8,
       "delta_percent": null, "result": "unavailable", "reason": "no baseline value"}]}]
})";

TEST(BudgetText, FailingResultAgainstABaseline) {
  const auto result = json::parse(kResult);
  EXPECT_EQ(
      render::budget_result_text(result),
      "Budget result: FAIL  (mode blocking, policy .zelko/budgets.toml)\n"
      "  baseline: baseline main   comparability: partially-comparable\n"
      "    [notable] machine class: laptop -> server\n"
      "  METRIC           SCENARIO    THRESHOLD                  OBSERVED         RESULT       NOTE\n"
      "  wall_time_ns     cold-build  max-value 15.00s           12.50s           PASS\n"
      "  wall_time_ns     cold-build  max-increase-percent 10%   12.50s (+14.0%)  FAIL\n"
      "  peak_rss_bytes   any         max-value 1.0 GiB          512.0 MiB        PASS\n"
      "  cache_hit_ratio  warm        max-decrease-percent 2.5%  80%              UNAVAILABLE  no baseline value\n");
  EXPECT_EQ(render::budget_evaluations_summary(result),
            "wall_time_ns +14.0% (limit 10%); cache_hit_ratio no baseline value");
}

TEST(BudgetText, BaselineAndTableCases) {
  struct Case {
    const char* result;
    const char* text;
  };
  const Case cases[] = {
      // Differences print without a baseline too; no evaluation, no table.
      {R"({"result": "pass", "mode": "warn", "policy_source": "b.toml", "baseline": null,
           "comparability": {"state": "comparable", "differences": [
             {"severity": "notable", "what": "host", "baseline": null, "candidate": 1.5}]},
           "evaluations": []})",
       "Budget result: PASS  (mode warn, policy b.toml)\n"
       "  baseline: none\n"
       "    [notable] host: unavailable -> 1.5\n"
       "  No budget applies to this scenario.\n"},
      // An empty scenario stays empty; a limit of no number and a delta on
      // a missing candidate; evaluations without a checks array add no row.
      {R"({"result": "fail", "baseline": {"label": 7}, "comparability": null, "evaluations": [
             {"metric": "units_compiled", "unit": "count", "scenario": "", "checks": [
               {"threshold": "min-value", "limit": 3}]},
             {"metric": "ignored", "checks": {"threshold": "max-value"}},
             {"metric": "m", "unit": "ns", "scenario": 4, "checks": [
               {"threshold": "max-increase-percent", "limit_percent": 10.0, "delta_percent": -3,
                "result": "fail"}]}]})",
       "Budget result: FAIL  (mode , policy )\n"
       "  baseline:    comparability: \n"
       "  METRIC          SCENARIO  THRESHOLD                 OBSERVED             RESULT  NOTE\n"
       "  units_compiled            min-value 3               unavailable\n"
       "  m               any       max-increase-percent 10%  unavailable (-3.0%)  FAIL\n"},
      {R"({"evaluations": [{"metric": "m", "checks": []}]})",
       "Budget result:   (mode , policy )\n"
       "  baseline: none\n"
       "  No budget applies to this scenario.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render::budget_result_text(json::parse(c.result)), c.text) << c.result;
}

TEST(BudgetText, SummaryCases) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"result": "pass", "evaluations": [{"metric": "a", "result": "pass"}]})", "pass"},
      {R"({"evaluations": []})", ""},
      // The summary shows the stored limit's own text: 10.0 stays 10.0.
      {R"({"result": "fail", "evaluations": [
           {"metric": "a", "result": "fail", "checks": [
             {"result": "pass", "delta_percent": 1}, {"result": "fail", "delta_percent": 12.25, "limit_percent": 10.0}]},
           {"metric": "b", "result": "fail", "checks": [{"result": "fail", "delta_percent": 3}]}]})",
       "a +12.2% (limit 10.0%); b +3.0% (limit unavailable%)"},
      // Without a delta or a reason, the evaluation's own result; a result
      // that is no text counts as not passing.
      {R"({"result": "fail", "evaluations": [
           {"metric": "a", "result": "fail", "checks": [{"result": "fail", "reason": null}]},
           {"metric": "b", "result": "incomparable"},
           {"metric": "c", "result": 1, "checks": [{"result": "PASS", "reason": "why"}]},
           {"metric": "d", "checks": [{"result": "pass"}]}]})",
       "a fail; b incomparable; c why; d "},
  };
  for (const auto& [result, summary] : cases)
    EXPECT_EQ(render::budget_evaluations_summary(json::parse(result)), summary) << result;
}

TEST(BudgetText, DamagedResultsKeepTheirShape) {
  testing_support::for_each_damaged(json::parse(kResult), [](const std::string& what, const json::value& result) {
    auto text = render::budget_result_text(result);
    EXPECT_TRUE(text.starts_with("Budget result: ")) << what;
    EXPECT_NE(text.find("\n  baseline: "), std::string::npos) << what;
    EXPECT_EQ(render::budget_evaluations_summary(result).find('\n'), std::string::npos) << what;
  });
}

}  // namespace
