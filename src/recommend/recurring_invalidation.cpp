#include "recommend/recurring_invalidation.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "recommend/recommendation.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "util/time.hpp"

namespace recommend {

namespace json = boost::json;

namespace {

// Causes a setting or a tool explains; "dependency", "source" and the like
// follow from ordinary edits.
constexpr std::array<std::string_view, 7> kRecurringCauses = {
    "target", "profile", "compiler", "rustflags", "environment", "feature-set", "build-script-input"};
constexpr std::size_t kUnitsShown = 6;

struct CauseTally {
  std::uint64_t count = 0;
  std::uint64_t cost_ns = 0;
  std::vector<std::string> units;
};

std::string typical_cause(std::string_view cause) {
  if (cause == "target" || cause == "compiler")
    return "typical cause: alternating toolchains or targets in one target directory";
  if (cause == "build-script-input") return "typical cause: a build script whose inputs change on every build";
  return "typical cause: two tools (an IDE and the command line, or two scripts) building the same target directory "
         "with different settings";
}

std::map<std::string, CauseTally> tally_history(const store::UnitIndex& index) {
  std::map<std::string, CauseTally> tallies;
  for (const auto& [key, entries] : index.rebuild_log)
    for (const auto& entry : entries) {
      const std::string reason = util::text_or_empty(&entry.reason);
      if (std::find(kRecurringCauses.begin(), kRecurringCauses.end(), reason) == kRecurringCauses.end()) continue;
      CauseTally& tally = tallies[reason];
      tally.count = util::saturating_add(tally.count, 1);
      tally.cost_ns = util::saturating_add(tally.cost_ns, util::unsigned_of(&entry.cost_ns).value_or(0));
      std::string unit = util::text_or_empty(&entry.unit);
      if (tally.units.size() < kUnitsShown &&
          std::find(tally.units.begin(), tally.units.end(), unit) == tally.units.end())
        tally.units.push_back(std::move(unit));
    }
  return tallies;
}

}  // namespace

std::vector<json::object> recurring_invalidation(const json::value& report, const store::UnitIndex& index) {
  std::vector<json::object> records;
  const auto this_run = store::rebuilds_of(report).summary.by_reason;
  // Without this run's rebuild summary the history alone says nothing about
  // whether the cause is still at work.
  if (this_run.empty()) return records;
  for (const auto& [cause, tally] : tally_history(index)) {
    const auto listed =
        std::find_if(this_run.begin(), this_run.end(), [&](const auto& reason) { return reason.first == cause; });
    const std::uint64_t now = listed == this_run.end() ? 0 : listed->second.units;
    const std::uint64_t total = util::saturating_add(tally.count, now);
    if (tally.cost_ns < kRecurringCostNs || total < kRecurringRebuilds) continue;
    auto record = new_recommendation({
        .id = fmt::format("rec:recurring-invalidation:{}", cause),
        .rule = "recurring_invalidation",
        .category = "invalidation",
        .title = fmt::format("Units keep being rebuilt because of `{}` changes", cause),
        .evidence = {fmt::format("{} rebuild(s) with this cause across recent runs, costing {}", total,
                                 util::format_duration_ns(tally.cost_ns)),
                     fmt::format("affected: {}", fmt::join(tally.units, ", ")), typical_cause(cause)},
        .confidence = "medium",
        .risk = "low",
        .effort = "medium",
        .impact = saving_impact("measured", "avoidable_time_ns", tally.cost_ns,
                                "compile time already spent on these rebuilds in recorded runs"),
        .verification =
            "run `zelko analyze rebuilds` after the next few builds; the cause should disappear from the summary",
        .compatibility = "align the settings between the tools involved, or give them separate target directories; "
                         "Zelkorin does not normalise flags or environment on its own",
        .remediation = "none",
    });
    set_impacted_scenarios(record, {"small-edit", "no-change"});
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace recommend
