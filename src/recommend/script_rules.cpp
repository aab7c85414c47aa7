#include "recommend/script_rules.hpp"

#include <fmt/format.h>

#include "recommend/recommendation.hpp"
#include "recommend/report_fields.hpp"
#include "store/run_report.hpp"
#include "util/time.hpp"

namespace recommend {

namespace json = boost::json;

void add_build_script_reruns(const json::value& report, json::array& out) {
  for (const auto& row : store::build_scripts_of(report)) {
    if (row.state != "over-invalidating-candidate") continue;
    const std::uint64_t runs = count_or_zero(row.history, "runs");
    const std::uint64_t total = count_or_zero(row.history, "total_ns");
    const auto duration = row.duration_ns;
    const std::string& package = row.package;
    auto record = new_recommendation({
        .id = fmt::format("rec:build-script-rerun:{}", package),
        .rule = "build_script_broad_invalidation",
        .category = "build-script",
        .title = fmt::format("Build script of `{}` reruns on any package change", package),
        .evidence = {"the script's output contains no cargo::rerun-if-changed or cargo::rerun-if-env-changed directive",
                     fmt::format("it ran in {} recorded build(s), {} total", runs, util::format_duration_ns(total)),
                     "without directives Cargo reruns the script whenever any file in the package changes, then "
                     "recompiles the crate"},
        .confidence = runs >= 3 ? "high" : "medium",
        .risk = "medium",
        .effort = "low",
        .impact = duration ? saving_impact("measured", "avoidable_time_ns", *duration,
                                           "duration of one script run in this build; saved each time an unrelated "
                                           "edit no longer triggers it (the dependent crate's recompilation comes on "
                                           "top)")
                           : unknown_impact("the script's duration could not be measured in this run"),
        .verification = "declare the script's real inputs, edit an unrelated file in the package, rebuild, and check "
                        "`zelko analyze scripts` shows the script as not run",
        .compatibility = "only safe when every file, environment variable and external tool the script reads is "
                         "declared; an incomplete declaration makes builds stale",
        .remediation = "review_required",
    });
    set_impacted_scenarios(record, {"small-edit", "no-change"});
    out.emplace_back(std::move(record));
  }
}

}  // namespace recommend
