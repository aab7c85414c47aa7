/*
 * Writes and reads the stored recommendation records. Each serialize builds a JSON object member
 * by member, and parse_recommendation rebuilds a Recommendation from a stored value, using
 * parse_impact and parse_alternative for the nested objects. The list forms go through
 * serialize_list and parse_list, so records keep their stored order with one record per array
 * element. The impact amounts, config, tradeoff, alternatives, choice and score are written only
 * when present, while kind and default_for are always written, as null when absent.
 */
#include "store/recommendations.hpp"

#include <string_view>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

namespace {

// The caller passes util::object_or_empty of the stored member, so the lookups here run on an
// object even when `impact` is missing or holds another type.
RecommendationImpact parse_impact(const json::object& impact) {
  RecommendationImpact out;
  out.kind = util::optional_text(impact.if_contains("kind"));
  out.avoidable_time_ns = util::unsigned_member(impact, "avoidable_time_ns");
  out.reclaimable_bytes = util::unsigned_member(impact, "reclaimable_bytes");
  out.basis = util::text_or_empty(impact, "basis");
  return out;
}

// The id is copied as a JSON value rather than read as text, so whatever the file holds is handed
// on as it stands.
RecommendationAlternative parse_alternative(const json::object& alternative) {
  RecommendationAlternative out;
  out.id = util::member_copy(alternative, "id");
  out.action = util::text_or_empty(alternative, "action");
  out.suits = util::text_or_empty(alternative, "suits");
  out.default_for = util::optional_text(alternative.if_contains("default_for"));
  out.config = util::optional_text(alternative.if_contains("config"));
  return out;
}

}  // namespace

// The kind key is always written and null stands for no kind, while each amount key is left out
// entirely when there is no amount.
json::object serialize(const RecommendationImpact& impact) {
  json::object out;
  out["kind"] = util::text_or_null(impact.kind);
  if (impact.avoidable_time_ns) out["avoidable_time_ns"] = *impact.avoidable_time_ns;
  if (impact.reclaimable_bytes) out["reclaimable_bytes"] = *impact.reclaimable_bytes;
  out["basis"] = impact.basis;
  return out;
}

// Unlike config, which is omitted when absent, default_for is always written, as null for no
// default.
json::object serialize(const RecommendationAlternative& alternative) {
  json::object out;
  out["id"] = alternative.id;
  out["action"] = alternative.action;
  out["suits"] = alternative.suits;
  out["default_for"] = util::text_or_null(alternative.default_for);
  if (alternative.config) out["config"] = *alternative.config;
  return out;
}

json::object serialize(const Recommendation& recommendation) {
  const auto& r = recommendation;
  json::object out;
  // Room for all 18 keys this function can write: the 14 written every time plus tradeoff,
  // alternatives, choice and score.
  out.reserve(18);
  out["id"] = r.id;
  out["rule"] = r.rule;
  out["category"] = r.category;
  out["title"] = r.title;
  out["status"] = r.status;
  // Evidence items are copied as JSON values, whatever type each one holds.
  out["evidence"] = json::array(r.evidence.begin(), r.evidence.end());
  out["impacted_scenarios"] = util::texts_array(r.impacted_scenarios);
  out["confidence"] = r.confidence;
  out["risk"] = r.risk;
  out["effort"] = r.effort;
  out["impact"] = serialize(r.impact);
  out["verification"] = r.verification;
  out["compatibility"] = r.compatibility;
  out["remediation"] = r.remediation;
  if (r.tradeoff) out["tradeoff"] = *r.tradeoff;
  // A present but empty list still writes `alternatives: []`. The parser engages the optional for
  // any array, so an empty list reads back as an empty list and not as no alternatives.
  if (r.alternatives) {
    json::array alternatives;
    for (const auto& alternative : *r.alternatives) alternatives.emplace_back(serialize(alternative));
    out["alternatives"] = std::move(alternatives);
  }
  // Score is inserted last, and json::object keeps insertion order, so it ends each record as the
  // layout gives it.
  if (r.choice) out["choice"] = *r.choice;
  if (r.score) out["score"] = *r.score;
  return out;
}

json::array serialize(const std::vector<Recommendation>& recommendations) { return serialize_list(recommendations); }

Recommendation parse_recommendation(const json::value& value) {
  // Every lookup below runs on this object, so a value that is not an object yields a record built
  // entirely from the fallbacks.
  const auto& record = util::object_or_empty(&value);
  auto text = [&](std::string_view name) { return util::text_or_empty(record, name); };
  Recommendation out;
  out.id = util::member_copy(record, "id");
  out.rule = text("rule");
  out.category = text("category");
  out.title = text("title");
  out.status = text("status");
  // A non-array evidence member leaves the list empty; an array's elements are kept whatever type
  // each holds.
  if (const auto* evidence = record.if_contains("evidence"); evidence && evidence->is_array())
    out.evidence.assign(evidence->get_array().begin(), evidence->get_array().end());
  out.impacted_scenarios =
      util::optional_texts(record.if_contains("impacted_scenarios")).value_or(std::vector<std::string>{});
  out.confidence = text("confidence");
  out.risk = text("risk");
  out.effort = text("effort");
  out.impact = parse_impact(util::object_or_empty(record.if_contains("impact")));
  out.verification = util::member_copy(record, "verification");
  out.compatibility = util::member_copy(record, "compatibility");
  out.remediation = util::member_copy(record, "remediation");
  // Any stored value is kept, null included. For example, `"tradeoff": null` reads as a present
  // null and is written back as null.
  if (const auto* tradeoff = record.if_contains("tradeoff")) out.tradeoff = *tradeoff;
  if (const auto* alternatives = record.if_contains("alternatives"); alternatives && alternatives->is_array()) {
    out.alternatives.emplace();
    // Each element becomes an alternative even when it is not an object, since object_or_empty
    // gives the lookups an object to run on.
    for (const auto& alternative : alternatives->get_array())
      out.alternatives->push_back(parse_alternative(util::object_or_empty(&alternative)));
  }
  out.choice = util::optional_text(record.if_contains("choice"));
  // Any JSON number kind (signed, unsigned or double) is converted to double. A number stored as
  // text leaves the score unset.
  if (const auto* score = record.if_contains("score"); score && score->is_number())
    out.score = score->to_number<double>();
  return out;
}

std::vector<Recommendation> parse_recommendations(const json::value& value) {
  return parse_list(value, parse_recommendation);
}

}  // namespace store
