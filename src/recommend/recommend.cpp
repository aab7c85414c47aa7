#include "recommend/recommend.hpp"

#include "recommend/cache_rules.hpp"
#include "recommend/codegen_rules.hpp"
#include "recommend/duplication_rules.hpp"
#include "recommend/recommendation.hpp"
#include "recommend/recurring_invalidation.hpp"
#include "recommend/script_rules.hpp"
#include "recommend/stale_artifacts.hpp"
#include "view.hpp"

namespace recommend {

namespace json = boost::json;

json::array build_recommendations(const json::value& report, const store::UnitIndex& unit_index) {
  // The order of production is the order among records that rank equal.
  json::array list;
  add_build_script_reruns(report, list);
  add_duplicate_versions(report, list);
  add_feature_variants(report, list);
  add_dev_debuginfo(report, list);
  add_cache_strategy_choice(report, list);
  add_low_hit_rate(report, list);
  add_critical_path_bottleneck(report, list);
  for (auto& record : recurring_invalidation(report, unit_index)) list.push_back(std::move(record));
  for (auto& record : stale_artifacts(report)) list.push_back(std::move(record));
  add_linking_share(report, list);
  for (auto& record : list) append_score(record.as_object());
  view::sort_by_score(list);
  return list;
}

}  // namespace recommend
