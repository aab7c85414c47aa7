#include "recommend/stale_artifacts.hpp"

#include <string>

#include <fmt/format.h>

#include "recommend/recommendation.hpp"
#include "store/run_report.hpp"
#include "util/sha256.hpp"
#include "util/size.hpp"

namespace recommend {

namespace json = boost::json;

std::vector<json::object> stale_artifacts(const json::value& report) {
  std::vector<json::object> records;
  const auto directories = store::artifacts_of(report).directories;
  if (!directories) return records;
  for (const auto& directory : *directories) {
    const auto candidate = directory.candidate_bytes();
    if (!candidate || *candidate < kStaleCandidateBytes) continue;
    const std::string root = directory.root();
    auto record = new_recommendation({
        .id = fmt::format("rec:stale-artifacts:{}", util::sha256_hex(root).substr(0, 8)),
        .rule = "stale_artifacts",
        .category = "storage",
        .title = fmt::format("{} of stale build output can be reclaimed", util::format_size(*candidate)),
        .evidence = {fmt::format("{} group(s) are rebuildable and unused for more than {} days",
                                 directory.candidate_groups().value_or(0), directory.stale_days().value_or(0)),
                     fmt::format("directory total: {}", util::format_size(directory.allocated_bytes().value_or(0)))},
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
