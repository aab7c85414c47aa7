#include "recommend/recommendation.hpp"

#include <cmath>

#include <boost/json/array.hpp>

#include "recommend/report_fields.hpp"

namespace recommend {

namespace json = boost::json;

namespace {

double weight_of_risk_or_effort(const json::object& record, std::string_view member) {
  const auto* value = record.if_contains(member);
  if (!value || !value->is_string()) return 1;
  const auto& word = value->get_string();
  if (word == "medium") return 2;
  if (word == "high") return 4;
  return 1;
}

double confidence_factor(const json::object& record) {
  const auto* value = record.if_contains("confidence");
  if (!value || !value->is_string()) return 1;
  const auto& word = value->get_string();
  if (word == "medium") return 0.6;
  if (word == "low") return 0.3;
  return 1;
}

}  // namespace

json::object new_recommendation(RecommendationFields fields) {
  json::array evidence;
  evidence.reserve(fields.evidence.size());
  for (auto& line : fields.evidence) evidence.emplace_back(std::move(line));
  json::object record;
  record["id"] = std::move(fields.id);
  record["rule"] = std::move(fields.rule);
  record["category"] = std::move(fields.category);
  record["title"] = std::move(fields.title);
  record["status"] = "detected";
  record["evidence"] = std::move(evidence);
  record["impacted_scenarios"] = json::array();
  record["confidence"] = std::move(fields.confidence);
  record["risk"] = std::move(fields.risk);
  record["effort"] = std::move(fields.effort);
  record["impact"] = std::move(fields.impact);
  record["verification"] = std::move(fields.verification);
  record["compatibility"] = std::move(fields.compatibility);
  record["remediation"] = std::move(fields.remediation);
  return record;
}

json::object unknown_impact(std::string_view basis) { return json::object{{"kind", "unknown"}, {"basis", basis}}; }

json::object saving_impact(std::string_view kind, std::string_view amount_member, std::uint64_t amount,
                           std::string_view basis) {
  json::object impact;
  impact["kind"] = kind;
  impact[amount_member] = amount;
  impact["basis"] = basis;
  return impact;
}

void set_impacted_scenarios(json::object& record, std::initializer_list<std::string_view> scenarios) {
  json::array list;
  for (auto scenario : scenarios) list.emplace_back(scenario);
  record["impacted_scenarios"] = std::move(list);
}

double score(const json::object& record) {
  const json::value* impact = record.if_contains("impact");
  const json::value none;
  if (!impact) impact = &none;
  const double time = static_cast<double>(count_or_zero(*impact, "avoidable_time_ns"));
  const double bytes = static_cast<double>(count_or_zero(*impact, "reclaimable_bytes"));
  double value = time / 1e9 + 5.0 * bytes / 1073741824.0;
  const std::string kind = text_field(*impact, "kind");
  if (kind == "modeled")
    value *= 0.5;
  else if (kind != "measured")
    value = 0.05;
  value *= confidence_factor(record);
  return value / (weight_of_risk_or_effort(record, "risk") * weight_of_risk_or_effort(record, "effort"));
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
