#include "compare/budget_evaluation.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "compare/comparison.hpp"
#include "compare/metric_table.hpp"
#include "util/json.hpp"

namespace compare {
namespace {

constexpr std::string_view kPass = "pass", kUnavailable = "unavailable", kIncomparable = "incomparable", kFail = "fail";

bool is_text(const boost::json::value& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

int rank(std::string_view result) {
  if (result == kFail) return 3;
  if (result == kIncomparable) return 2;
  if (result == kUnavailable) return 1;
  return 0;
}

std::string_view worst(std::string_view a, std::string_view b) { return rank(b) > rank(a) ? b : a; }

// Every figure of a result is written as a floating-point number.
boost::json::value number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

std::optional<double> metric_value(const boost::json::value* record, std::string_view metric) {
  if (!record) return std::nullopt;
  const auto* metrics = util::json_member(*record, "metrics");
  const auto* value = metrics ? util::json_member(*metrics, metric) : nullptr;
  if (!value || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

boost::json::value copied(const boost::json::value& record, std::string_view path) {
  const auto* found = util::json_path(record, path);
  return found ? *found : boost::json::value(nullptr);
}

// What blocks the comparison, as one text for the checks it leaves unjudged.
std::string blocking_whats(const boost::json::object& comparability) {
  std::string out;
  const auto* differences = comparability.if_contains("differences");
  if (!differences || !differences->is_array()) return out;
  for (const auto& difference : differences->get_array()) {
    const auto* severity = util::json_member(difference, "severity");
    const auto* what = util::json_member(difference, "what");
    if (!severity || !is_text(*severity, "blocking") || !what || !what->is_string()) continue;
    if (!out.empty()) out += ", ";
    out += what->get_string();
  }
  return out;
}

struct Judged {
  boost::json::object evaluation;
  std::string_view result;
};

Judged evaluate_budget(const Budget& budget, const BudgetPolicy& policy, const boost::json::value* baseline,
                       const boost::json::value& candidate, const boost::json::object* comparability) {
  const auto c = metric_value(&candidate, budget.metric);
  const auto b = metric_value(baseline, budget.metric);
  std::string_view result = kPass;
  boost::json::array checks;

  auto absolute = [&](std::string_view name, double limit, bool upper) {
    std::string_view outcome = !c ? kUnavailable : (upper ? *c > limit : *c < limit) ? kFail : kPass;
    boost::json::object check;
    check["threshold"] = name;
    check["limit"] = number(limit);
    check["candidate"] = number(c);
    check["result"] = outcome;
    checks.push_back(std::move(check));
    result = worst(result, outcome);
  };
  if (budget.max_value) absolute("max-value", *budget.max_value, true);
  if (budget.min_value) absolute("min-value", *budget.min_value, false);

  auto relative = [&](std::string_view name, double limit, bool increase) {
    std::string_view outcome;
    boost::json::value reason = nullptr;
    std::optional<double> shown;
    if (!baseline) {
      outcome = kIncomparable;
      reason = "no baseline is available for a relative threshold";
    } else if (comparability && is_text(comparability->at("state"), kIncomparable)) {
      outcome = kIncomparable;
      reason = "baseline and candidate differ in " + blocking_whats(*comparability);
    } else if (!c || !b || !(*b > 0)) {
      outcome = kUnavailable;
      reason = "the metric is unavailable in the baseline or the candidate";
    } else {
      const double change = (*c - *b) / *b * 100.0;
      shown = std::round(change * 10.0) / 10.0;
      // Changes within the noise count as none, so a required improvement
      // (a negative limit) still fails on them.
      const double effective = std::fabs(change) <= policy.noise_percent ? 0.0 : change;
      outcome = (increase ? effective > limit : -effective > limit) ? kFail : kPass;
    }
    boost::json::object check;
    check["threshold"] = name;
    check["limit_percent"] = number(limit);
    check["baseline"] = number(b);
    check["candidate"] = number(c);
    check["delta_percent"] = number(shown);
    check["result"] = outcome;
    check["reason"] = std::move(reason);
    checks.push_back(std::move(check));
    result = worst(result, outcome);
  };
  if (budget.max_increase_percent) relative("max-increase-percent", *budget.max_increase_percent, true);
  if (budget.max_decrease_percent) relative("max-decrease-percent", *budget.max_decrease_percent, false);

  boost::json::object evaluation;
  evaluation["metric"] = budget.metric;
  evaluation["unit"] = metric_unit(budget.metric).value_or("");
  evaluation["scenario"] = budget.scenario ? boost::json::value(*budget.scenario) : boost::json::value(nullptr);
  evaluation["result"] = result;
  evaluation["checks"] = std::move(checks);
  return {std::move(evaluation), result};
}

}  // namespace

boost::json::object evaluate_budgets(const BudgetPolicy& policy, const boost::json::value* baseline,
                                     const boost::json::value& candidate) {
  std::optional<boost::json::object> comparable;
  if (baseline) comparable = comparability(*baseline, candidate);
  const auto* scenario = util::json_path(candidate, "scenario.name");
  const std::string scenario_name = scenario && scenario->is_string() ? std::string(scenario->get_string()) : "";

  boost::json::array evaluations;
  bool any_fail = false, any_incomparable = false;
  for (const auto& budget : policy.budgets) {
    if (budget.scenario && *budget.scenario != scenario_name) continue;
    auto judged = evaluate_budget(budget, policy, baseline, candidate, comparable ? &*comparable : nullptr);
    any_fail = any_fail || judged.result == kFail;
    any_incomparable = any_incomparable || judged.result == kIncomparable;
    evaluations.push_back(std::move(judged.evaluation));
  }

  const bool blocking = policy.mode == BudgetMode::Blocking;
  boost::json::object out;
  out["result"] = any_fail ? (blocking ? kFail : std::string_view("warn")) : any_incomparable ? kIncomparable : kPass;
  out["mode"] = blocking ? "blocking" : "warn";
  out["policy_source"] = policy.source;
  out["noise_percent"] = policy.noise_percent;
  if (baseline) {
    boost::json::object side;
    side["id"] = copied(*baseline, "id");
    side["label"] = copied(*baseline, "label");
    side["name"] = copied(*baseline, "baseline.name");
    out["baseline"] = std::move(side);
    out["comparability"] = std::move(*comparable);
  } else {
    out["baseline"] = nullptr;
    out["comparability"] = nullptr;
  }
  out["evaluations"] = std::move(evaluations);
  return out;
}

std::optional<int> budget_result_fails(const boost::json::value& result, const BudgetPolicy& policy) {
  const auto* text = util::json_member(result, "result");
  if (!text) return std::nullopt;
  if (is_text(*text, kFail)) return 3;
  if (is_text(*text, kIncomparable) && policy.incomparable == IncomparableRule::Fail) return 4;
  return std::nullopt;
}

}  // namespace compare
