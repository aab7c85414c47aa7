#include "recommend/recommendation.hpp"

#include <cmath>

#include <boost/json/array.hpp>

namespace recommend {

namespace json = boost::json;

namespace {

double weight_of_risk_or_effort(std::string_view word) {
  if (word == "medium") return 2;
  if (word == "high") return 4;
  return 1;
}

double confidence_factor(std::string_view word) {
  if (word == "medium") return 0.6;
  if (word == "low") return 0.3;
  return 1;
}

}  // namespace

json::object new_recommendation(RecommendationFields fields) {
  store::Recommendation record;
  record.id = std::move(fields.id);
  record.rule = std::move(fields.rule);
  record.category = std::move(fields.category);
  record.title = std::move(fields.title);
  record.status = "detected";
  record.evidence.reserve(fields.evidence.size());
  for (auto& line : fields.evidence) record.evidence.emplace_back(std::move(line));
  record.confidence = std::move(fields.confidence);
  record.risk = std::move(fields.risk);
  record.effort = std::move(fields.effort);
  record.impact = std::move(fields.impact);
  record.verification = std::move(fields.verification);
  record.compatibility = std::move(fields.compatibility);
  record.remediation = std::move(fields.remediation);
  return store::serialize(record);
}

store::RecommendationImpact unknown_impact(std::string_view basis) {
  store::RecommendationImpact impact;
  impact.kind = "unknown";
  impact.basis = basis;
  return impact;
}

store::RecommendationImpact saving_impact(std::string_view kind, std::string_view amount_member, std::uint64_t amount,
                                          std::string_view basis) {
  store::RecommendationImpact impact;
  impact.kind = kind;
  impact.basis = basis;
  if (amount_member == "reclaimable_bytes")
    impact.reclaimable_bytes = amount;
  else
    impact.avoidable_time_ns = amount;
  return impact;
}

void set_impacted_scenarios(json::object& record, std::initializer_list<std::string_view> scenarios) {
  json::array list;
  for (auto scenario : scenarios) list.emplace_back(scenario);
  record["impacted_scenarios"] = std::move(list);
}

double score(const json::object& record) {
  const auto read = store::parse_recommendation(record);
  const auto& impact = read.impact;
  const double time = static_cast<double>(impact.avoidable_time_ns.value_or(0));
  const double bytes = static_cast<double>(impact.reclaimable_bytes.value_or(0));
  double value = time / 1e9 + 5.0 * bytes / 1073741824.0;
  const std::string kind = impact.kind.value_or("");
  if (kind == "modeled")
    value *= 0.5;
  else if (kind != "measured")
    value = 0.05;
  value *= confidence_factor(read.confidence);
  return value / (weight_of_risk_or_effort(read.risk) * weight_of_risk_or_effort(read.effort));
}

void append_score(json::object& record) {
  const double rounded = std::round(score(record) * 1000.0) / 1000.0;
  record.erase("score");
  if (std::isfinite(rounded))
    record["score"] = rounded;
  else
    record["score"] = nullptr;
}

}  // namespace recommend
