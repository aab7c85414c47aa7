#include "waste/duplication.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "store/unit_index.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "waste/cost_order.hpp"

namespace waste {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBasis =
    "variants observed by Zelkorin whose artifacts still exist; each group keeps its most expensive variant as the "
    "necessary one";
constexpr std::string_view kReducible =
    "variants differ only in features, profile or flags; aligning what the dependents request would build this once";
constexpr std::string_view kUnknown = "the difference between these variants is not visible in the recorded evidence";
constexpr std::string_view kNecessary =
    "variants differ by host/target role, compiler or build activity (check vs build); rustc cannot share these today";

// The file names of each output directory, listed once per analysis: one
// listing of a directory costs less than six lookups per index record.
class ArtifactDirectories {
 public:
  // True when one of the artifact names a unit of this stem may leave is in
  // `out_dir`.
  bool artifact_exists(const std::string& stem, const std::string& out_dir) {
    const auto& names = listing(out_dir);
    for (const auto& name : {"lib" + stem + ".rmeta", "lib" + stem + ".rlib", "lib" + stem + ".dylib",
                             "lib" + stem + ".so", stem + ".dll", stem + ".exe"})
      if (names.contains(name)) return true;
    return false;
  }

 private:
  const std::unordered_set<std::string>& listing(const std::string& out_dir) {
    auto [found, inserted] = listings_.try_emplace(out_dir);
    if (!inserted || out_dir.empty()) return found->second;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(out_dir), ec), end; !ec && it != end; it.increment(ec)) {
      // A link whose target is gone is no artifact.
      std::error_code status_ec;
      if (it->is_symlink(status_ec) && !fs::exists(it->path(), status_ec)) continue;
      found->second.insert(it->path().filename().string());
    }
    return found->second;
  }

  std::unordered_map<std::string, std::unordered_set<std::string>> listings_;
};

// A unit of this run, read like the entries the index keeps of earlier runs.
json::object run_record(const store::Unit& unit) {
  return store::serialize_unit_entry(store::unit_entry_of(unit, {}, 0));
}

json::value fingerprint_member(const json::object& record, std::string_view name) {
  const auto* fingerprint = record.if_contains("fingerprint");
  const auto* object = fingerprint ? fingerprint->if_object() : nullptr;
  return object ? util::member_copy(*object, name) : json::value(nullptr);
}

// The causes that set `other` apart from the group's first variant.
void add_causes(const json::object& reference, const json::object& other, std::set<std::string>& causes) {
  auto differs = [&](std::string_view name) {
    return util::member_copy(reference, name) != util::member_copy(other, name);
  };
  auto print_differs = [&](std::string_view name) {
    return fingerprint_member(reference, name) != fingerprint_member(other, name);
  };
  if (differs("mode")) causes.insert("activity");
  if (print_differs("target") || differs("role")) causes.insert("host-or-target");
  if (print_differs("features")) causes.insert("feature-set");
  if (print_differs("profile") && !differs("mode")) causes.insert("profile");
  if (print_differs("rustflags")) causes.insert("compiler-flags");
  if (print_differs("compiler")) causes.insert("compiler");
}

std::pair<const char*, std::string_view> group_state(const std::set<std::string>& causes) {
  static const std::set<std::string> reducible = {"feature-set", "compiler-flags", "profile"};
  if (std::all_of(causes.begin(), causes.end(), [](const std::string& c) { return reducible.contains(c); }))
    return {"potentially-reducible", kReducible};
  if (causes == std::set<std::string>{"unknown"}) return {"unknown", kUnknown};
  return {"necessary", kNecessary};
}

}  // namespace

std::string record_package_label(const json::object& record) {
  return fmt::format("{}@{}", util::text_or_empty(record, "package"), util::text_or_empty(record, "version"));
}

VariantRecords variant_records(const std::vector<store::Unit>& units, const json::value& index,
                               std::deque<json::object>& run_records) {
  VariantRecords records;
  ArtifactDirectories directories;
  const auto* index_object = index.if_object();
  const auto* members = index_object ? index_object->if_contains("units") : nullptr;
  if (members && members->is_object())
    for (const auto& member : members->get_object()) {
      const auto* entries = member.value().if_array();
      if (!entries) continue;
      for (const auto& element : *entries) {
        // A damaged element that is no object has no artifacts to find.
        const auto* entry = element.if_object();
        if (!entry) continue;
        const auto stem = util::text_or_empty(*entry, "stem");
        if (!directories.artifact_exists(stem, util::text_or_empty(*entry, "out_dir"))) continue;
        records[stem] = VariantRecord{entry, "run " + util::text_or_empty(*entry, "run")};
      }
    }
  for (const auto& unit : units)
    if ((unit.freshness == "compiled" || unit.freshness == "restored") && unit.kind != "build-script-run")
      records[unit.stem] = VariantRecord{&run_records.emplace_back(run_record(unit)), "this run"};
  return records;
}

json::object variant_entry(const VariantRecord& variant, const DependentsByStem& dependents) {
  const auto& record = *variant.fields;
  json::object entry;
  for (const char* name : {"stem", "mode", "role", "target", "features", "codegen", "dur_ns", "bytes"})
    entry[name] = util::member_copy(record, name);
  entry["observed_in"] = variant.observed_in;
  json::array depending;
  const auto* stem = record.if_contains("stem");
  if (stem && stem->is_string())
    if (auto found = dependents.find(std::string(stem->get_string())); found != dependents.end())
      depending = json::array(found->second.begin(), found->second.end());
  entry["dependents"] = std::move(depending);
  return entry;
}

json::object duplication_section(const json::value* metadata, const std::vector<store::Unit>& units,
                                 const DependencyLists& dependencies, const json::value& index) {
  std::deque<json::object> run_records;
  const VariantRecords records = variant_records(units, index, run_records);
  DependentsByStem dependents;
  for (std::size_t unit = 0; unit < dependencies.size() && unit < units.size(); ++unit)
    for (std::size_t dependency : dependencies[unit])
      if (dependency < units.size()) dependents[units[dependency].stem].push_back(units[unit].crate_name);

  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::vector<const VariantRecord*>> groups;
  for (const auto& [stem, record] : records) {
    const auto& fields = *record.fields;
    groups[{util::text_or_empty(fields, "package"), util::text_or_empty(fields, "version"),
            util::text_or_empty(fields, "crate_name"), util::text_or_empty(fields, "kind")}]
        .push_back(&record);
  }

  json::array variants;
  std::uint64_t duplicate_units = 0, duplicate_ns = 0, duplicate_bytes = 0;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2 || std::get<3>(key) == "build-script") continue;
    std::set<std::string> causes;
    for (std::size_t i = 1; i < members.size(); ++i) add_causes(*members.front()->fields, *members[i]->fields, causes);
    if (causes.empty()) causes.insert("unknown");
    const auto [state, explanation] = group_state(causes);
    std::uint64_t total_ns = 0, total_bytes = 0, max_ns = 0, max_bytes = 0;
    json::array entries;
    for (const auto* record : members) {
      const auto ns = util::unsigned_member(*record->fields, "dur_ns").value_or(0);
      const auto bytes = util::unsigned_member(*record->fields, "bytes").value_or(0);
      total_ns = util::saturating_add(total_ns, ns);
      total_bytes = util::saturating_add(total_bytes, bytes);
      max_ns = std::max(max_ns, ns);
      max_bytes = std::max(max_bytes, bytes);
      entries.emplace_back(variant_entry(*record, dependents));
    }
    duplicate_units = util::saturating_add(duplicate_units, members.size() - 1);
    duplicate_ns = util::saturating_add(duplicate_ns, total_ns - max_ns);
    duplicate_bytes = util::saturating_add(duplicate_bytes, total_bytes - max_bytes);
    json::object group;
    group["package"] = std::get<0>(key);
    group["version"] = std::get<1>(key);
    group["crate_name"] = std::get<2>(key);
    group["kind"] = std::get<3>(key);
    group["causes"] = json::array(causes.begin(), causes.end());
    group["state"] = state;
    group["explanation"] = explanation;
    group["total_time_ns"] = total_ns;
    group["total_bytes"] = total_bytes;
    group["variants"] = std::move(entries);
    variants.emplace_back(std::move(group));
  }
  sort_by_total_time(variants);

  json::value versions = nullptr;
  if (metadata) versions = multi_version_packages(*metadata, records);
  json::object summary;
  summary["packages_with_multiple_versions"] =
      versions.is_array() ? json::value(versions.get_array().size()) : json::value(nullptr);
  summary["variant_groups"] = variants.size();
  summary["duplicate_units"] = duplicate_units;
  summary["duplicate_time_ns"] = duplicate_ns;
  summary["duplicate_bytes"] = duplicate_bytes;
  summary["basis"] = kBasis;
  json::object section;
  section["versions"] = std::move(versions);
  section["variants"] = std::move(variants);
  section["summary"] = std::move(summary);
  return section;
}

}  // namespace waste
