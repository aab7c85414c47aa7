#include "compare/compare.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "compare/baseline.hpp"
#include "compare/budget_evaluation.hpp"
#include "compare/budget_policy.hpp"
#include "compare/comparable.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace compare {

BudgetCheck enforce_failure_text(std::string_view reason) {
  BudgetCheck check;
  check.exit_override = 2;
  check.record["result"] = "error";
  check.record["reason"] = reason;
  check.record["evaluations"] = boost::json::array();
  check.failure = fmt::format("ci.enforce-on-build is set but budgets cannot be evaluated: {}", reason);
  return check;
}

BudgetCheck enforce_budgets_after_build(const std::optional<std::filesystem::path>& workspace_root,
                                        const config::EffectiveSettings& settings, const boost::json::value& report) {
  if (!workspace_root) return enforce_failure_text("the command did not run inside a Cargo workspace");
  auto policy = load_budget_policy(*workspace_root, settings);
  if (!policy) return enforce_failure_text(policy.error().message);
  auto baseline = load_baseline(*workspace_root, config::get_text(settings, config::Key::CiBaseline));
  if (!baseline && policy->needs_baseline()) return enforce_failure_text(baseline.error().message);
  const boost::json::value candidate = comparable_from_run(report);
  BudgetCheck check;
  check.record = evaluate_budgets(*policy, baseline ? &*baseline : nullptr, candidate);
  check.exit_override = budget_result_fails(check.record, *policy);
  return check;
}

std::optional<BudgetStatusLine> budget_status_line(const boost::json::value& result, std::string_view summary) {
  std::string outcome = util::json_str_field(result, "result");
  if (outcome == "pass") return std::nullopt;
  if (outcome == "fail") return BudgetStatusLine{true, fmt::format("budget: {}", summary)};
  if (outcome == "warn") return BudgetStatusLine{false, fmt::format("budget: {}", summary)};
  return BudgetStatusLine{false, fmt::format("budget {}: {}", outcome, summary)};
}

}  // namespace compare
