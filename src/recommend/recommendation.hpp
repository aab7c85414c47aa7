#pragma once
// One ranked recommendation of a run: the record every producer builds, its
// impact objects and its score.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "store/recommendations.hpp"

namespace recommend {

// What a producer says about one proposed change; the record's members come
// out in this order.
struct RecommendationFields {
  std::string id;
  std::string rule;
  std::string category;
  std::string title;
  std::vector<std::string> evidence;
  std::string confidence;
  std::string risk;
  std::string effort;
  store::RecommendationImpact impact;
  std::string verification;
  std::string compatibility;
  std::string remediation;
};

// The record with `status` "detected" and no impacted scenarios yet.
boost::json::object new_recommendation(RecommendationFields fields);
// An impact of kind "unknown": no saving can be stated.
store::RecommendationImpact unknown_impact(std::string_view basis);
// A "measured" or "modeled" saving of time ("avoidable_time_ns") or space
// ("reclaimable_bytes").
store::RecommendationImpact saving_impact(std::string_view kind, std::string_view amount_member, std::uint64_t amount,
                                          std::string_view basis);
// Replaces `impacted_scenarios` where it stands, right after `evidence`.
void set_impacted_scenarios(boost::json::object& record, std::initializer_list<std::string_view> scenarios);

// Seconds of avoidable time plus five points per reclaimable GiB, halved for
// a modelled bound, a flat 0.05 for an unknown saving, weighed by confidence
// and divided by risk and effort.
double score(const boost::json::object& record);
// Appends `score`, rounded to three decimals, as the record's last member;
// null if it were not finite.
void append_score(boost::json::object& record);

}  // namespace recommend
