#include "recommend/stale_artifacts.hpp"

#include <string>

#include <fmt/format.h>

#include "recommend/recommendation.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/sha256.hpp"
#include "util/size.hpp"

namespace recommend {

namespace json = boost::json;

std::vector<json::object> stale_artifacts(const json::value& report) {
  std::vector<json::object> records;
  const json::value* artifacts = util::json_member(report, "artifacts");
  if (!artifacts || !artifacts->is_array()) return records;
  for (const auto& directory : artifacts->get_array()) {
    const json::value* plan = util::json_member(directory, "gc_plan");
    auto number = [&](std::string_view name) { return plan ? util::json_u64_field(*plan, name) : std::nullopt; };
    const auto candidate = number("candidate_bytes");
    if (!candidate || *candidate < kStaleCandidateBytes) continue;
    const std::string root = util::json_str_field(directory, "root");
    auto record = new_recommendation({
        .id = fmt::format("rec:stale-artifacts:{}", util::sha256_hex(root).substr(0, 8)),
        .rule = "stale_artifacts",
        .category = "storage",
        .title = fmt::format("{} of stale build output can be reclaimed", util::format_size(*candidate)),
        .evidence = {fmt::format("{} group(s) are rebuildable and unused for more than {} days",
                                 number("candidate_groups").value_or(0), number("stale_days").value_or(0)),
                     fmt::format("directory total: {}",
                                 util::format_size(util::json_u64_field(directory, "allocated_bytes").value_or(0)))},
        .confidence = "medium",
        .risk = "low",
        .effort = "low",
        .impact = saving_impact("measured", "reclaimable_bytes", *candidate,
                                "allocated bytes of the candidate groups in the dry-run plan"),
        .verification = "zelko inventory",
        .compatibility = "the plan names stale groups only; Zelkorin's cache removes whole build directories when it "
                         "needs the space, and `cargo clean` keeps its exact upstream meaning (it removes reusable "
                         "artifacts as well)",
        .remediation = "none",
    });
    set_impacted_scenarios(record, {"storage"});
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace recommend
