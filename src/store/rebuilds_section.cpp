/*
 * Serializes and parses the rebuilds section: a summary of unit counts, an invalidation ratio,
 * rebuild time and totals per reason, plus one row per unit. Row texts are all optional, so a
 * missing text is written back as null instead of an empty string. parse_rebuilds_section reads
 * the summary first and then the rows, falling back to zeros, absent values or empty lists for
 * missing or mistyped input.
 */
#include "store/rebuilds_section.hpp"

#include <string_view>

#include <boost/json/array.hpp>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

namespace {

RebuildRow parse_row(const json::object& row) {
  // Unlike the other sections, text yields an absent optional rather than "", and serialize writes
  // that absence back as null.
  auto text = [&](std::string_view name) { return util::optional_text(row.if_contains(name)); };
  RebuildRow out;
  out.unit_id = text("unit_id");
  out.logical_key = text("logical_key");
  out.package = text("package");
  out.version = text("version");
  out.kind = text("kind");
  out.mode = text("mode");
  out.reason = text("reason");
  out.detail = text("detail");
  // When optional_texts yields nothing, differing and evidence fall back to empty lists, so a
  // missing list and an empty one parse alike.
  out.differing = util::optional_texts(row.if_contains("differing")).value_or(std::vector<std::string>{});
  out.evidence = util::optional_texts(row.if_contains("evidence")).value_or(std::vector<std::string>{});
  out.confidence = text("confidence");
  out.cost_ns = util::unsigned_member(row, "cost_ns");
  return out;
}

}  // namespace

json::object serialize(const RebuildRow& row) {
  json::object out;
  // Reserves room for the twelve members written below; keep the number in step with the member
  // count when adding keys.
  out.reserve(12);
  out["unit_id"] = util::text_or_null(row.unit_id);
  out["logical_key"] = util::text_or_null(row.logical_key);
  out["package"] = util::text_or_null(row.package);
  out["version"] = util::text_or_null(row.version);
  out["kind"] = util::text_or_null(row.kind);
  out["mode"] = util::text_or_null(row.mode);
  out["reason"] = util::text_or_null(row.reason);
  out["detail"] = util::text_or_null(row.detail);
  out["differing"] = util::texts_array(row.differing);
  out["evidence"] = util::texts_array(row.evidence);
  out["confidence"] = util::text_or_null(row.confidence);
  out["cost_ns"] = util::number_or_null(row.cost_ns);
  return out;
}

json::object serialize(const RebuildsSection& section) {
  const auto& summary = section.summary;
  json::object reasons;
  // by_reason is a vector of pairs, so reasons are written in stored order, and a repeated reason
  // name overwrites the earlier entry's totals.
  for (const auto& [reason, totals] : summary.by_reason)
    reasons[reason] = json::object{{"units", totals.units}, {"time_ns", totals.time_ns}};
  json::object summary_out;
  summary_out["units_compiled"] = summary.units_compiled;
  summary_out["previously_known"] = summary.previously_known;
  summary_out["known_units_in_index"] = summary.known_units_in_index;
  // invalidated_ratio is the only summary value with a null form; the counts around it are always
  // written as numbers.
  summary_out["invalidated_ratio"] = util::number_or_null(summary.invalidated_ratio);
  summary_out["rebuild_time_of_known_units_ns"] = summary.rebuild_time_of_known_units_ns;
  summary_out["by_reason"] = std::move(reasons);
  json::object out;
  out["summary"] = std::move(summary_out);
  out["units"] = serialize_list(section.units);
  return out;
}

RebuildsSection parse_rebuilds_section(const json::value& value) {
  RebuildsSection section;
  // A missing or non-object summary reads as an empty object, so every count below falls to 0 and
  // the ratio stays absent.
  const auto& summary = util::object_or_empty(util::member_of(&value, "summary"));
  auto count = [&](std::string_view name) { return util::unsigned_member(summary, name).value_or(0); };
  section.summary.units_compiled = count("units_compiled");
  section.summary.previously_known = count("previously_known");
  section.summary.known_units_in_index = count("known_units_in_index");
  // Any JSON number is accepted, integer or floating, and converted to double; a value of another
  // type leaves the ratio absent.
  if (const auto* ratio = summary.if_contains("invalidated_ratio"); ratio && ratio->is_number())
    section.summary.invalidated_ratio = ratio->to_number<double>();
  section.summary.rebuild_time_of_known_units_ns = count("rebuild_time_of_known_units_ns");
  // Reasons keep the member order of the file's object, and a reason whose totals are no object
  // gets zero units and zero time.
  for (const auto& member : util::object_or_empty(summary.if_contains("by_reason"))) {
    const auto& totals = util::object_or_empty(&member.value());
    section.summary.by_reason.emplace_back(member.key(),
                                           ReasonTotals{util::unsigned_member(totals, "units").value_or(0),
                                                        util::unsigned_member(totals, "time_ns").value_or(0)});
  }
  // Rows are read only from an array; each element is turned into an object first, so one that is
  // no object yields a row with every text absent.
  if (const auto* rows = util::member_of(&value, "units"); rows && rows->is_array())
    for (const auto& row : rows->get_array()) section.units.push_back(parse_row(util::object_or_empty(&row)));
  return section;
}

}  // namespace store
