/*
 * Serializes and parses the duplication section: packages held in several versions, groups of
 * build variants per package, and a summary. Parsing runs top down from parse_duplication_section
 * through parse_versions and parse_group to parse_version and parse_variant, and each_object turns
 * every list element into an object first, so each leaf parser only ever sees a json::object. The
 * serialize overloads mirror these parsers, each record writing the keys its parser reads. Lists
 * such as required_by, features, causes and dependents are copied as whole arrays rather than
 * checked element by element.
 */
#include "store/duplication_section.hpp"

#include <string_view>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

namespace {

// Returns a copy of the array, or an empty array for a null pointer or a value of another type, so
// a missing or mistyped list reads as none.
json::array array_or_empty(const json::value* value) {
  const auto* array = value ? value->if_array() : nullptr;
  return array ? *array : json::array();
}

// The records of a list that may be missing; each element that is no
// object reads as an empty one.
template <class Parse>
auto each_object(const json::value* list, Parse parse) {
  // A missing list is handed to parse_list as this static null value, which gives it a valid
  // reference that outlives the call.
  static const json::value none;
  // Each element passes through object_or_empty before the leaf parser, so a number or string in
  // the list becomes a record with every field at its default.
  return parse_list(list ? *list : none,
                    [&](const json::value& element) { return parse(util::object_or_empty(&element)); });
}

}  // namespace

json::object serialize(const DuplicateVersion& version) {
  json::object out;
  out["version"] = version.version;
  out["source"] = version.source;
  out["required_by"] = version.required_by;
  // direct_dependents is held as plain strings, so it is rebuilt as a JSON array here instead of
  // being copied like required_by.
  out["direct_dependents"] = util::texts_array(version.direct_dependents);
  out["observed_compile_ns"] = util::number_or_null(version.observed_compile_ns);
  out["observed_bytes"] = util::number_or_null(version.observed_bytes);
  return out;
}

// The group totals are plain counts with no null form, matching the parser, which turns a missing
// total into 0.
json::object serialize(const VariantGroup& group) {
  json::object out;
  out["package"] = group.package;
  out["version"] = group.version;
  out["crate_name"] = group.crate_name;
  out["kind"] = group.kind;
  out["causes"] = group.causes;
  out["state"] = group.state;
  out["explanation"] = group.explanation;
  out["total_time_ns"] = group.total_time_ns;
  out["total_bytes"] = group.total_bytes;
  out["variants"] = serialize_list(group.variants);
  return out;
}

namespace {

// File-local: only the section serializer writes the summary. An absent
// packages_with_multiple_versions becomes null, the form the section header gives for a run
// without a resolved graph.
json::object serialize(const DuplicationSummary& summary) {
  json::object out;
  out["packages_with_multiple_versions"] = util::number_or_null(summary.packages_with_multiple_versions);
  out["variant_groups"] = summary.variant_groups;
  out["duplicate_units"] = summary.duplicate_units;
  out["duplicate_time_ns"] = util::number_or_null(summary.duplicate_time_ns);
  out["duplicate_bytes"] = util::number_or_null(summary.duplicate_bytes);
  out["basis"] = summary.basis;
  return out;
}

// version and source are copied as whatever JSON they hold, not coerced to text. When
// optional_texts yields nothing, direct_dependents falls back to an empty vector, so a missing
// list and an empty list parse alike.
DuplicateVersion parse_version(const json::object& entry) {
  DuplicateVersion out;
  out.version = util::member_copy(entry, "version");
  out.source = util::member_copy(entry, "source");
  out.required_by = array_or_empty(entry.if_contains("required_by"));
  out.direct_dependents =
      util::optional_texts(entry.if_contains("direct_dependents")).value_or(std::vector<std::string>{});
  out.observed_compile_ns = util::unsigned_member(entry, "observed_compile_ns");
  out.observed_bytes = util::unsigned_member(entry, "observed_bytes");
  return out;
}

DuplicateVersions parse_versions(const json::object& entry) {
  DuplicateVersions out;
  out.name = util::text_or_empty(entry, "name");
  out.state = util::text_or_empty(entry, "state");
  out.explanation = util::text_or_empty(entry, "explanation");
  out.versions = each_object(entry.if_contains("versions"), parse_version);
  return out;
}

BuildVariant parse_variant(const json::object& entry) {
  BuildVariant out;
  // stem and target stay optional and are written back as null when absent, unlike mode and role,
  // which read as empty text.
  out.stem = util::optional_text(entry.if_contains("stem"));
  out.mode = util::text_or_empty(entry, "mode");
  out.role = util::text_or_empty(entry, "role");
  out.target = util::optional_text(entry.if_contains("target"));
  out.features = array_or_empty(entry.if_contains("features"));
  // Codegen settings become name and text pairs in the iteration order of the stored object; a
  // setting that is not text is kept as text_or_empty's result.
  for (const auto& setting : util::object_or_empty(entry.if_contains("codegen")))
    out.codegen.emplace_back(setting.key(), util::text_or_empty(&setting.value()));
  out.dur_ns = util::unsigned_member(entry, "dur_ns");
  out.bytes = util::unsigned_member(entry, "bytes");
  out.observed_in = util::text_or_empty(entry, "observed_in");
  out.dependents = array_or_empty(entry.if_contains("dependents"));
  return out;
}

VariantGroup parse_group(const json::object& entry) {
  VariantGroup out;
  out.package = util::text_or_empty(entry, "package");
  out.version = util::text_or_empty(entry, "version");
  out.crate_name = util::text_or_empty(entry, "crate_name");
  out.kind = util::text_or_empty(entry, "kind");
  out.causes = array_or_empty(entry.if_contains("causes"));
  out.state = util::text_or_empty(entry, "state");
  out.explanation = util::text_or_empty(entry, "explanation");
  // Group totals have no absent state: a missing or non-count value becomes 0.
  out.total_time_ns = util::unsigned_member(entry, "total_time_ns").value_or(0);
  out.total_bytes = util::unsigned_member(entry, "total_bytes").value_or(0);
  out.variants = each_object(entry.if_contains("variants"), parse_variant);
  return out;
}

// Only variant_groups defaults to 0; the other counts stay optional so a null in the file
// survives, and duplicate_units is copied as raw JSON.
DuplicationSummary parse_summary(const json::object& summary) {
  DuplicationSummary out;
  out.packages_with_multiple_versions = util::unsigned_member(summary, "packages_with_multiple_versions");
  out.variant_groups = util::unsigned_member(summary, "variant_groups").value_or(0);
  out.duplicate_units = util::member_copy(summary, "duplicate_units");
  out.duplicate_time_ns = util::unsigned_member(summary, "duplicate_time_ns");
  out.duplicate_bytes = util::unsigned_member(summary, "duplicate_bytes");
  out.basis = util::text_or_empty(summary, "basis");
  return out;
}

}  // namespace

json::object serialize(const DuplicateVersions& entry) {
  json::object out;
  out["name"] = entry.name;
  out["state"] = entry.state;
  out["explanation"] = entry.explanation;
  out["versions"] = serialize_list(entry.versions);
  return out;
}

json::object serialize(const BuildVariant& variant) {
  json::object out;
  out["stem"] = util::text_or_null(variant.stem);
  out["mode"] = variant.mode;
  out["role"] = variant.role;
  out["target"] = util::text_or_null(variant.target);
  out["features"] = variant.features;
  json::object codegen;
  // Pairs are written in vector order; if two pairs share a name, the later one overwrites the
  // earlier in the object.
  for (const auto& [name, setting] : variant.codegen) codegen[name] = setting;
  out["codegen"] = std::move(codegen);
  out["dur_ns"] = util::number_or_null(variant.dur_ns);
  out["bytes"] = util::number_or_null(variant.bytes);
  out["observed_in"] = variant.observed_in;
  out["dependents"] = variant.dependents;
  return out;
}

json::object serialize(const DuplicationSection& section) {
  json::object out;
  // An absent versions list is written as an explicit null, which the parser reads back as absent
  // because it fills versions only from an array.
  out["versions"] = section.versions ? json::value(serialize_list(*section.versions)) : json::value(nullptr);
  out["variants"] = serialize_list(section.variants);
  out["summary"] = serialize(section.summary);
  return out;
}

DuplicationSection parse_duplication_section(const json::value& value) {
  DuplicationSection section;
  // versions is set only when the member is an array, so null or any other type leaves the
  // optional empty, while an empty array gives an engaged but empty list.
  if (const auto* versions = util::member_of(&value, "versions"); versions && versions->is_array())
    section.versions = each_object(versions, parse_versions);
  section.variants = each_object(util::member_of(&value, "variants"), parse_group);
  // A missing or non-object summary is parsed as an empty object, giving zero or absent counts and
  // an empty basis.
  section.summary = parse_summary(util::object_or_empty(util::member_of(&value, "summary")));
  return section;
}

}  // namespace store
