// Budget policies as written, and their evaluation against records.

#include <cmath>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "compare/budget_evaluation.hpp"
#include "compare/budget_policy.hpp"
#include "compare/compare.hpp"
#include "support.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;
using compare::parse_budget_policy;

// The known metric names in the order the unknown-metric message lists them; names are
// case-sensitive.
constexpr const char* kAllMetrics =
    "wall_time_ns, critical_path_ns, sum_unit_time_ns, cpu_time_ns, peak_rss_bytes, units_compiled, units_restored, "
    "artifact_allocated_bytes, artifact_logical_bytes, output_bytes_written, cache_hits, cache_misses, "
    "cache_non_cacheable, cache_hit_ratio, cache_lookup_time_ns";

TEST(BudgetPolicy, EveryRefusalInTheOrderOfItsCheck) {
  struct Case {
    const char* toml;
    std::string message;
  };
  // Errors are reported one at a time, naming the source `P` and numbering budgets from 1: the
  // first budget in error wins, and a missing or non-string `metric` reads the same. Threshold
  // strings are parsed in the metric's unit, so `12 units`, `lots`, `90 sec`, `5%` and a leading
  // space are refused. `mode` and `noise-percent` belong to `[policy]` and are unknown keys inside
  // a budget.
  const Case cases[] = {
      {"budget = [", "invalid TOML in P: "},
      {"budget = { metric = \"wall_time_ns\", max-value = 1 }",
       "`budget` in P must be an array of tables (`[[budget]]`)"},
      {"budget = [1, 2]", "budget #1 in P must be a table"},
      {"[[budget]]\nmax-value = 1", "budget #1 in P needs a `metric`"},
      {"[[budget]]\nmetric = 5\nmax-value = 1", "budget #1 in P needs a `metric`"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 1\n[[budget]]\nmax-value = 2",
       "budget #2 in P needs a `metric`"},
      {"[[budget]]\nmax-value = 1\n[[budget]]\nmax-value = 2", "budget #1 in P needs a `metric`"},
      {"[[budget]]\nmetric = \"Wall_time_ns\"\nmax-value = 1",
       std::string("budget #1 in P: unknown metric `Wall_time_ns` (known: ") + kAllMetrics + ")"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nscenario = 1\nmax-value = 1", "budget #1 `scenario` must be a string"},
      {"[[budget]]\nmetric = \"units_compiled\"\nmax-value = true",
       "`budget #1 `max-value`` must be a number or a string with a unit"},
      {"[[budget]]\nmetric = \"units_compiled\"\nmax-value = \"12 units\"",
       "`budget #1 `max-value`` = \"12 units\" is not a valid count value"},
      {"[[budget]]\nmetric = \"peak_rss_bytes\"\nmax-value = \"lots\"",
       "`budget #1 `max-value`` = \"lots\" is not a valid bytes value"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = \"90 sec\"",
       "`budget #1 `max-value`` = \"90 sec\" is not a valid ns value"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-increase-percent = \"5%\"",
       "`budget #1 `max-increase-percent`` = \"5%\" is not a valid percent value"},
      {"[[budget]]\nmetric = \"cache_hit_ratio\"\nmin-value = \" 0.8\"",
       "`budget #1 `min-value`` = \" 0.8\" is not a valid ratio value"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmode = \"warn\"\nmax-value = 1", "unknown key `mode` in budget #1 of P"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nnoise-percent = 1\nmax-value = 1",
       "unknown key `noise-percent` in budget #1 of P"},
      // Keys are walked in byte order: `max-value` is judged before `zzz`.
      {"[[budget]]\nmetric = \"wall_time_ns\"\nzzz = 1\nmax-value = true",
       "`budget #1 `max-value`` must be a number or a string with a unit"},
      {"[[budget]]\nmetric = \"wall_time_ns\"", "budget #1 in P sets no threshold"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nscenario = \"x\"", "budget #1 in P sets no threshold"},
      {"policy = 5", "`policy` in P must be a table"},
      {"[policy]\nmode = \"Blocking\"", "invalid `policy.mode` in P"},
      {"[policy]\nincomparable = \"blocking\"", "invalid `policy.incomparable` in P"},
      {"[policy]\nnoise-percent = \"2\"", "invalid `policy.noise-percent` in P"},
      {"[policy]\nstrict = true", "invalid `policy.strict` in P"},
      {"extra = 1", "unknown key `extra` in P"},
      // A key sorting before "budget" is reported before the budgets' faults,
      // one sorting after "policy" only when both are sound.
      {"Budget = 1\n[[budget]]\nmax-value = 1", "unknown key `Budget` in P"},
      {"a = 1\n[policy]\nmode = \"x\"", "unknown key `a` in P"},
      {"zz = 1\n[policy]\nmode = \"x\"", "invalid `policy.mode` in P"},
      {"zz = 1\n[policy]\nmode = \"warn\"", "unknown key `zz` in P"},
  };
  // Inside `[policy]`, a wrong type, an unknown value or an unknown key such as `strict` all read
  // as an invalid `policy.<key>`; values are case-sensitive.
  for (const auto& c : cases) {
    auto policy = parse_budget_policy(c.toml, "P");
    ASSERT_FALSE(policy) << c.toml;
    // A case ending in `: ` fixes only the prefix, since the TOML parser's own text follows.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(policy.error().message.starts_with(c.message)) << policy.error().message;
    else
      EXPECT_EQ(policy.error().message, c.message) << c.toml;
  }
}

TEST(BudgetPolicy, DefaultsModesAndNoise) {
  // An empty policy has no budgets, no noise allowance, warn for both mode and incomparable, and
  // keeps the source name.
  auto empty = parse_budget_policy("", "P");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->budgets.empty());
  EXPECT_EQ(empty->noise_percent, 0.0);
  EXPECT_EQ(empty->mode, compare::BudgetMode::Warn);
  EXPECT_EQ(empty->incomparable, compare::IncomparableRule::Warn);
  EXPECT_EQ(empty->source, "P");

  // Negative and NaN noise become 0, infinity is kept, and integer and float forms are both taken.
  const std::pair<const char*, double> noises[] = {
      {"-3", 0.0}, {"2", 2.0}, {"2.5", 2.5}, {"nan", 0.0}, {"inf", INFINITY}};
  for (const auto& [text, noise] : noises) {
    auto policy = parse_budget_policy(std::string("[policy]\nnoise-percent = ") + text, "P");
    ASSERT_TRUE(policy) << text;
    EXPECT_EQ(policy->noise_percent, noise) << text;
  }
  // The inline-table form of `policy` is read like the section form.
  auto strict = parse_budget_policy("policy = { mode = \"blocking\", incomparable = \"fail\" }", "P");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->mode, compare::BudgetMode::Blocking);
  EXPECT_EQ(strict->incomparable, compare::IncomparableRule::Fail);
}

TEST(BudgetPolicy, ThresholdsInTheirUnits) {
  struct Case {
    const char* metric;
    const char* key;
    const char* value;
    double expected;
  };
  // String thresholds carry a unit scaled to the metric's base: `1.5m` is 1.5 × 60 × 1e9 = 90e9
  // ns, `250ms` is 250e6 ns and a bare `1200` is taken as ns; byte suffixes are binary, so `2g` is
  // 2 × 1073741824. Counts accept a fractional TOML number, and percents accept a bare number
  // inside a string.
  const Case cases[] = {
      {"wall_time_ns", "max-value", "\"90s\"", 90e9},
      {"wall_time_ns", "max-value", "\"1.5m\"", 90e9},
      {"wall_time_ns", "max-value", "\"250ms\"", 250e6},
      {"wall_time_ns", "max-value", "\"1200\"", 1200},
      {"cache_lookup_time_ns", "min-value", "7", 7},
      {"peak_rss_bytes", "max-value", "\"1.5 GiB\"", 1.5 * 1073741824.0},
      {"peak_rss_bytes", "max-value", "\"512 MiB\"", 512.0 * 1048576},
      {"peak_rss_bytes", "max-value", "\"2g\"", 2.0 * 1073741824},
      {"units_compiled", "max-value", "\"12\"", 12},
      {"units_compiled", "max-value", "12.5", 12.5},
      {"cache_hit_ratio", "min-value", "\"0.8\"", 0.8},
      {"wall_time_ns", "max-increase-percent", "5", 5},
      {"wall_time_ns", "max-increase-percent", "\"2.5\"", 2.5},
      // A negative limit asks for an improvement.
      {"wall_time_ns", "max-increase-percent", "-2", -2},
      {"peak_rss_bytes", "max-decrease-percent", "\"10\"", 10},
  };
  for (const auto& c : cases) {
    auto policy = parse_budget_policy(
        std::string("[[budget]]\nmetric = \"") + c.metric + "\"\n" + c.key + " = " + c.value + "\n", "P");
    ASSERT_TRUE(policy) << c.metric << " " << c.value << ": " << policy.error().message;
    const auto& budget = policy->budgets.at(0);
    // Reads the optional field that matches the key written.
    std::optional<double> got = std::string_view(c.key) == "max-value"              ? budget.max_value
                                : std::string_view(c.key) == "min-value"            ? budget.min_value
                                : std::string_view(c.key) == "max-increase-percent" ? budget.max_increase_percent
                                                                                    : budget.max_decrease_percent;
    EXPECT_EQ(got, c.expected) << c.metric << " " << c.value;
  }
}

TEST(BudgetPolicy, BudgetsKeepTheirOrderAndScenario) {
  // Budgets keep file order, and a budget without `scenario` has none.
  auto policy = parse_budget_policy(R"([[budget]]
metric = "wall_time_ns"
scenario = "no-change"
max-value = "1s"
max-increase-percent = 5
[[budget]]
metric = "units_compiled"
max-value = 3
)",
                                    "P");
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->budgets.size(), 2u);
  EXPECT_EQ(policy->budgets[0].scenario, "no-change");
  EXPECT_EQ(policy->budgets[1].metric, "units_compiled");
  EXPECT_FALSE(policy->budgets[1].scenario);
  // A baseline is needed while some budget has a relative threshold; once the first budget is
  // gone, only a `max-value` remains.
  EXPECT_TRUE(policy->needs_baseline());
  policy->budgets.erase(policy->budgets.begin());
  EXPECT_FALSE(policy->needs_baseline());
}

// A policy of one budget on `metric`, with the thresholds given as TOML.
compare::BudgetPolicy one_budget(std::string_view metric, std::string_view thresholds, std::string_view policy = "") {
  // The policy text goes first and the thresholds directly after `[[budget]]`, so they land in
  // that budget's table; the source is named budgets.toml.
  auto parsed = parse_budget_policy(
      std::string(policy) + "\n[[budget]]\nmetric = \"" + std::string(metric) + "\"\n" + std::string(thresholds) + "\n",
      "budgets.toml");
  EXPECT_TRUE(parsed) << parsed.error().message;
  return *parsed;
}

json::value with_metric(std::string_view metric, std::string_view value, std::string_view extra = "") {
  // A record for scenario `adhoc:build` on host `h` with one metric; `extra` is spliced inside the
  // outer object, so it must begin with a comma.
  return json::parse(std::string(R"({"id": "X", "label": "L", "scenario": {"name": "adhoc:build"},)") +
                     R"("environment": {"host": "h"}, "metrics": {")" + std::string(metric) + R"(": )" +
                     std::string(value) + "}" + std::string(extra) + "}");
}

TEST(BudgetEvaluation, ChecksOfOneBudget) {
  struct Case {
    const char* metric;
    const char* thresholds;
    const char* baseline;  // value of the metric in the baseline, or nullptr for no baseline record
    const char* candidate;
    const char* policy;
    const char* evaluation;  // the expected result of the evaluation
    const char* checks;      // compact JSON of the checks
  };
  // Absolute limits are inclusive: 100 passes `max-value = 100`, 100.5 fails, and a null metric is
  // unavailable. Relative checks use (candidate − baseline) / baseline × 100: 104 against 100 is 4
  // %, 105 is exactly 5 % and passes, and 105.04 is 5.04 % and fails, though the reported delta
  // shows 5. A change inside the noise allowance counts as none; 200 to 170 is −15 %, past
  // `max-decrease-percent = 10`. A zero baseline gives no delta and leaves both checks
  // unavailable.
  const Case cases[] = {
      {"wall_time_ns", "max-value = 100", nullptr, "100", "", "pass",
       R"([{"threshold":"max-value","limit":1E2,"candidate":1E2,"result":"pass"}])"},
      {"wall_time_ns", "max-value = 100", nullptr, "100.5", "", "fail",
       R"([{"threshold":"max-value","limit":1E2,"candidate":1.005E2,"result":"fail"}])"},
      {"wall_time_ns", "max-value = 100", nullptr, "null", "", "unavailable",
       R"([{"threshold":"max-value","limit":1E2,"candidate":null,"result":"unavailable"}])"},
      {"cache_hit_ratio", "min-value = 0.8", nullptr, "0.75", "", "fail",
       R"([{"threshold":"min-value","limit":8E-1,"candidate":7.5E-1,"result":"fail"}])"},
      {"units_compiled", "min-value = 12", nullptr, "12", "", "pass",
       R"([{"threshold":"min-value","limit":1.2E1,"candidate":1.2E1,"result":"pass"}])"},
      {"wall_time_ns", "max-increase-percent = 5", "100", "104", "", "pass",
       R"([{"threshold":"max-increase-percent","limit_percent":5E0,"baseline":1E2,"candidate":1.04E2,)"
       R"("delta_percent":4E0,"result":"pass","reason":null}])"},
      {"wall_time_ns", "max-increase-percent = 5", "100", "105", "", "pass",
       R"([{"threshold":"max-increase-percent","limit_percent":5E0,"baseline":1E2,"candidate":1.05E2,)"
       R"("delta_percent":5E0,"result":"pass","reason":null}])"},
      {"wall_time_ns", "max-increase-percent = 5", "100", "105.04", "", "fail",
       R"([{"threshold":"max-increase-percent","limit_percent":5E0,"baseline":1E2,"candidate":1.0504E2,)"
       R"("delta_percent":5E0,"result":"fail","reason":null}])"},
      {"wall_time_ns", "max-increase-percent = 5", "100", "103", "[policy]\nnoise-percent = 3", "pass",
       R"([{"threshold":"max-increase-percent","limit_percent":5E0,"baseline":1E2,"candidate":1.03E2,)"
       R"("delta_percent":3E0,"result":"pass","reason":null}])"},
      // Within the noise the change is none, which a required improvement fails.
      {"wall_time_ns", "max-increase-percent = -2", "100", "103", "[policy]\nnoise-percent = 3", "fail",
       R"([{"threshold":"max-increase-percent","limit_percent":-2E0,"baseline":1E2,"candidate":1.03E2,)"
       R"("delta_percent":3E0,"result":"fail","reason":null}])"},
      {"peak_rss_bytes", "max-decrease-percent = 10", "200", "170", "", "fail",
       R"([{"threshold":"max-decrease-percent","limit_percent":1E1,"baseline":2E2,"candidate":1.7E2,)"
       R"("delta_percent":-1.5E1,"result":"fail","reason":null}])"},
      {"peak_rss_bytes", "max-decrease-percent = 10", "200", "190", "", "pass",
       R"([{"threshold":"max-decrease-percent","limit_percent":1E1,"baseline":2E2,"candidate":1.9E2,)"
       R"("delta_percent":-5E0,"result":"pass","reason":null}])"},
      {"wall_time_ns", "max-increase-percent = 5\nmax-decrease-percent = 5", "0", "10", "", "unavailable",
       R"([{"threshold":"max-increase-percent","limit_percent":5E0,"baseline":0E0,"candidate":1E1,)"
       R"("delta_percent":null,"result":"unavailable",)"
       R"("reason":"the metric is unavailable in the baseline or the candidate"},)"
       R"({"threshold":"max-decrease-percent","limit_percent":5E0,"baseline":0E0,"candidate":1E1,)"
       R"("delta_percent":null,"result":"unavailable",)"
       R"("reason":"the metric is unavailable in the baseline or the candidate"}])"},
      // Absolute checks come first and are judged without a baseline.
      {"wall_time_ns", "max-increase-percent = 5\nmax-value = 10", nullptr, "5", "", "incomparable",
       R"([{"threshold":"max-value","limit":1E1,"candidate":5E0,"result":"pass"},)"
       R"({"threshold":"max-increase-percent","limit_percent":5E0,"baseline":null,"candidate":5E0,)"
       R"("delta_percent":null,"result":"incomparable","reason":"no baseline is available for a relative threshold"}])"},
      {"wall_time_ns", "max-increase-percent = 5\nmax-value = 1", nullptr, "5", "", "fail",
       R"([{"threshold":"max-value","limit":1E0,"candidate":5E0,"result":"fail"},)"
       R"({"threshold":"max-increase-percent","limit_percent":5E0,"baseline":null,"candidate":5E0,)"
       R"("delta_percent":null,"result":"incomparable","reason":"no baseline is available for a relative threshold"}])"},
  };
  // The last two cases show a failing absolute check outranking an incomparable relative one in
  // the budget's result.
  for (const auto& c : cases) {
    auto policy = one_budget(c.metric, c.thresholds, c.policy);
    auto candidate = with_metric(c.metric, c.candidate);
    std::optional<json::value> baseline;
    if (c.baseline) baseline = with_metric(c.metric, c.baseline);
    // A null baseline pointer means no baseline record.
    auto result = compare::evaluate_budgets(policy, baseline ? &*baseline : nullptr, candidate);
    const auto& evaluations = result.at("evaluations").as_array();
    ASSERT_EQ(evaluations.size(), 1u) << c.thresholds;
    EXPECT_EQ(evaluations[0].at("result"), c.evaluation) << c.thresholds << " " << c.candidate;
    // The expected text is parsed and re-serialized, so both sides use the serializer's spelling
    // of numbers.
    EXPECT_EQ(json::serialize(evaluations[0].at("checks")), json::serialize(json::parse(c.checks)))
        << c.thresholds << " " << c.candidate;
  }
}

TEST(BudgetEvaluation, IncomparableBaselineLeavesRelativeChecksUnjudged) {
  auto policy = one_budget("wall_time_ns", "max-value = 1\nmax-increase-percent = 5");
  // The baseline carries a `baseline.name`, which the result's baseline summary picks up.
  auto baseline = with_metric("wall_time_ns", "1", R"(, "baseline": {"name": "main"})");
  baseline.as_object()["environment"].as_object()["host"] = "other";
  baseline.as_object()["scenario"].as_object()["name"] = "no-change";
  // Host and scenario differ, so the pair is incomparable: the absolute check is still judged (2 >
  // 1 fails), while the relative one is left with a reason naming the differing fields.
  auto result = compare::evaluate_budgets(policy, &baseline, with_metric("wall_time_ns", "2"));
  // The summary holds the baseline record's id and label and its promoted name.
  EXPECT_EQ(util::json_compact(result.at("baseline")), R"({"id":"X","label":"L","name":"main"})");
  EXPECT_EQ(result.at("comparability").at("state"), "incomparable");
  const auto& checks = result.at("evaluations").at(0).at("checks").as_array();
  EXPECT_EQ(checks[0].at("result"), "fail");
  EXPECT_EQ(checks[1].at("reason"), "baseline and candidate differ in host triple, scenario");
  // In the default warn mode the failed budget yields an overall warn.
  EXPECT_EQ(result.at("result"), "warn");
}

TEST(BudgetEvaluation, OverallResultModesAndExitStatus) {
  struct Case {
    const char* policy;
    const char* expected;
    std::optional<int> exit;
  };
  // Budget 1 fails (max-value), budget 2 is incomparable (no baseline),
  // budget 3 applies to another scenario and leaves no trace.
  const std::string failing = "[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 1\n";
  const std::string unjudged = "[[budget]]\nmetric = \"units_compiled\"\nmax-increase-percent = 1\n";
  const std::string elsewhere = "[[budget]]\nmetric = \"wall_time_ns\"\nscenario = \"no-change\"\nmax-value = 0\n";
  // In warn mode a failure gives `warn` and no exit status; blocking mode gives `fail` and status
  // 3. An incomparable budget gives status 4 only when `incomparable = fail`, and a failing budget
  // outranks it: with both present the result follows the mode, and warn mode still yields no
  // status. A budget for another scenario is skipped, so blocking mode passes.
  const std::pair<std::string, Case> cases[] = {
      {failing, {"", "warn", std::nullopt}},
      {failing, {"[policy]\nmode = \"blocking\"", "fail", 3}},
      {unjudged, {"[policy]\nincomparable = \"fail\"", "incomparable", 4}},
      {unjudged, {"", "incomparable", std::nullopt}},
      {failing + unjudged, {"[policy]\nincomparable = \"fail\"", "warn", std::nullopt}},
      {failing + unjudged, {"[policy]\nincomparable = \"fail\"\nmode = \"blocking\"", "fail", 3}},
      {elsewhere, {"[policy]\nmode = \"blocking\"", "pass", std::nullopt}},
      {"", {"", "pass", std::nullopt}},
  };
  // 5 exceeds `max-value = 1`, and no baseline is passed below.
  auto candidate = with_metric("wall_time_ns", "5");
  for (const auto& [budgets, c] : cases) {
    auto policy = parse_budget_policy(std::string(c.policy) + "\n" + budgets, "budgets.toml");
    ASSERT_TRUE(policy) << policy.error().message;
    auto result = compare::evaluate_budgets(*policy, nullptr, candidate);
    EXPECT_EQ(result.at("result"), c.expected) << budgets << c.policy;
    EXPECT_EQ(compare::budget_result_fails(result, *policy), c.exit) << budgets << c.policy;
    // No budget evaluated here sets a scenario, so each evaluation reports null.
    for (const auto& evaluation : result.at("evaluations").as_array())
      EXPECT_TRUE(evaluation.at("scenario").is_null()) << budgets;
  }
  auto policy = one_budget("wall_time_ns", "max-value = 1", "[policy]\nmode = \"blocking\"");
  auto result = compare::evaluate_budgets(policy, nullptr, candidate);
  std::vector<std::string> members;
  for (const auto& member : result) members.emplace_back(member.key());
  // The result's members appear in this fixed order.
  EXPECT_EQ(members, (std::vector<std::string>{"result", "mode", "policy_source", "noise_percent", "baseline",
                                               "comparability", "evaluations"}));
  // `noise_percent` is written as a double even when it is zero.
  EXPECT_TRUE(result.at("noise_percent").is_double());
  EXPECT_EQ(result.at("mode"), "blocking");
  EXPECT_EQ(result.at("policy_source"), "budgets.toml");
  EXPECT_TRUE(result.at("baseline").is_null());
  EXPECT_TRUE(result.at("comparability").is_null());
  // Each evaluation names the unit of its metric.
  EXPECT_EQ(result.at("evaluations").at(0).at("unit"), "ns");
  // A non-string, missing or `warn` result, and a value that is not an object, all give no exit
  // status.
  for (const char* odd : {R"({"result": 3})", R"({})", R"({"result": "warn"})", "[]"})
    EXPECT_EQ(compare::budget_result_fails(json::parse(odd), policy), std::nullopt) << odd;
}

TEST(BudgetStatusLine, ByResult) {
  struct Case {
    const char* result;
    std::optional<compare::BudgetStatusLine> line;
  };
  // A pass prints nothing; fail and warn share the `budget:` text and differ only in `fail`;
  // incomparable has its own prefix.
  const Case cases[] = {
      {R"({"result": "pass"})", std::nullopt},
      {R"({"result": "fail"})", compare::BudgetStatusLine{true, "budget: S"}},
      {R"({"result": "warn"})", compare::BudgetStatusLine{false, "budget: S"}},
      {R"({"result": "incomparable"})", compare::BudgetStatusLine{false, "budget incomparable: S"}},
  };
  for (const auto& c : cases) {
    auto line = compare::budget_status_line(json::parse(c.result), "S");
    ASSERT_EQ(line.has_value(), c.line.has_value()) << c.result;
    if (line) {
      EXPECT_EQ(line->fail, c.line->fail);
      EXPECT_EQ(line->text, c.line->text);
    }
  }
}

TEST(EnforceAfterBuild, FailuresBecomeStatusTwoWithAnErrorRecord) {
  testing_support::TempDir root;
  // No config file exists at this path, and loading still succeeds.
  auto settings = config::load_effective_settings(root.path(), root / "no-config.toml");
  ASSERT_TRUE(settings);
  auto report = json::parse(R"({"run": {"result": {"cargo_exit_code": 0}}, "metrics": {"wall_time_ns": 5}})");

  // Outside a workspace budgets cannot be evaluated: the result is status 2, a failure message,
  // and an error record with an empty evaluation list.
  auto outside = compare::enforce_budgets_after_build(std::nullopt, *settings, report);
  EXPECT_EQ(outside.exit_override, 2);
  EXPECT_EQ(outside.failure,
            "ci.enforce-on-build is set but budgets cannot be evaluated: the command did not run "
            "inside a Cargo workspace");
  EXPECT_EQ(util::json_compact(outside.record),
            R"({"result":"error","reason":"the command did not run inside a Cargo workspace","evaluations":[]})");

  // Inside a workspace with no budget policy file, the read error is reported; only its prefix is
  // fixed, since the system's error text follows.
  auto missing = compare::enforce_budgets_after_build(root.path(), *settings, report);
  EXPECT_EQ(missing.exit_override, 2);
  EXPECT_TRUE(
      missing.failure->starts_with("ci.enforce-on-build is set but budgets cannot be evaluated: cannot read "
                                   "budget policy " +
                                   (root / ".zelko/budgets.toml").string() + ": "))
      << *missing.failure;

  // Absolute budgets need no baseline; a relative one does.
  std::filesystem::create_directories(root / ".zelko");
  std::ofstream(root / ".zelko/budgets.toml") << "[policy]\nmode = \"blocking\"\n[[budget]]\nmetric = "
                                                 "\"wall_time_ns\"\nmax-value = 4\n";
  // A blocking policy with `max-value = 4` against 5 ns fails with status 3; this is a judged
  // outcome, so no failure text is set and no baseline is loaded.
  auto judged = compare::enforce_budgets_after_build(root.path(), *settings, report);
  EXPECT_EQ(judged.exit_override, 3);
  EXPECT_FALSE(judged.failure);
  EXPECT_EQ(judged.record.at("result"), "fail");
  EXPECT_TRUE(judged.record.at("baseline").is_null());

  // The appended line falls into the last `[[budget]]` table and adds a relative threshold, so the
  // baseline `main` is now required; its absence gives status 2 with the load error.
  std::ofstream(root / ".zelko/budgets.toml", std::ios::app) << "max-increase-percent = 5\n";
  auto relative = compare::enforce_budgets_after_build(root.path(), *settings, report);
  EXPECT_EQ(relative.exit_override, 2);
  EXPECT_EQ(relative.failure,
            "ci.enforce-on-build is set but budgets cannot be evaluated: baseline `main` not found "
            "or unreadable at " +
                (root / ".zelko/baselines/main.json").string() + " (create it with `zelko baseline set main`)");
}

}  // namespace
