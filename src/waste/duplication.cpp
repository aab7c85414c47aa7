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
store::UnitEntry run_record(const store::Unit& unit) { return store::unit_entry_of(unit, {}, 0); }

// The causes that set `other` apart from the group's first variant.
void add_causes(const store::UnitEntry& reference, const store::UnitEntry& other, std::set<std::string>& causes) {
  const auto& print = reference.fingerprint;
  const auto& other_print = other.fingerprint;
  const bool mode_differs = reference.mode != other.mode;
  if (mode_differs) causes.insert("activity");
  if (print.target != other_print.target || reference.role != other.role) causes.insert("host-or-target");
  if (print.features != other_print.features) causes.insert("feature-set");
  if (print.profile != other_print.profile && !mode_differs) causes.insert("profile");
  if (print.rustflags != other_print.rustflags) causes.insert("compiler-flags");
  if (print.compiler != other_print.compiler) causes.insert("compiler");
}

std::pair<const char*, std::string_view> group_state(const std::set<std::string>& causes) {
  static const std::set<std::string> reducible = {"feature-set", "compiler-flags", "profile"};
  if (std::all_of(causes.begin(), causes.end(), [](const std::string& c) { return reducible.contains(c); }))
    return {"potentially-reducible", kReducible};
  if (causes == std::set<std::string>{"unknown"}) return {"unknown", kUnknown};
  return {"necessary", kNecessary};
}

}  // namespace

std::string record_package_label(const store::UnitEntry& record) {
  return fmt::format("{}@{}", record.package, record.version);
}

VariantRecords variant_records(const std::vector<store::Unit>& units, const store::UnitIndex& index,
                               std::deque<store::UnitEntry>& run_records) {
  VariantRecords records;
  ArtifactDirectories directories;
  for (const auto& [key, entries] : index.units)
    for (const auto& entry : entries) {
      const std::string stem = entry.stem.value_or("");
      if (!directories.artifact_exists(stem, entry.out_dir)) continue;
      records[stem] = VariantRecord{&entry, "run " + entry.run};
    }
  for (const auto& unit : units)
    if ((unit.freshness == "compiled" || unit.freshness == "restored") && unit.kind != "build-script-run")
      records[unit.stem] = VariantRecord{&run_records.emplace_back(run_record(unit)), "this run"};
  return records;
}

store::BuildVariant variant_entry(const VariantRecord& variant, const DependentsByStem& dependents) {
  const auto& record = *variant.entry;
  store::BuildVariant entry;
  entry.stem = record.stem;
  entry.mode = record.mode;
  entry.role = record.role;
  entry.target = record.target;
  entry.features = util::texts_array(record.features);
  entry.codegen = record.codegen;
  entry.dur_ns = record.dur_ns;
  entry.bytes = record.bytes;
  entry.observed_in = variant.observed_in;
  if (record.stem)
    if (auto found = dependents.find(*record.stem); found != dependents.end())
      entry.dependents = json::array(found->second.begin(), found->second.end());
  return entry;
}

store::DuplicationSection duplication_section(const json::value* metadata, const std::vector<store::Unit>& units,
                                              const DependencyLists& dependencies, const store::UnitIndex& index) {
  std::deque<store::UnitEntry> run_records;
  const VariantRecords records = variant_records(units, index, run_records);
  DependentsByStem dependents;
  for (std::size_t unit = 0; unit < dependencies.size() && unit < units.size(); ++unit)
    for (std::size_t dependency : dependencies[unit])
      if (dependency < units.size()) dependents[units[dependency].stem].push_back(units[unit].crate_name);

  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::vector<const VariantRecord*>> groups;
  for (const auto& [stem, record] : records) {
    const auto& entry = *record.entry;
    groups[{entry.package, entry.version, entry.crate_name, entry.kind}].push_back(&record);
  }

  store::DuplicationSection section;
  auto& variants = section.variants;
  std::uint64_t duplicate_units = 0, duplicate_ns = 0, duplicate_bytes = 0;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2 || std::get<3>(key) == "build-script") continue;
    std::set<std::string> causes;
    for (std::size_t i = 1; i < members.size(); ++i) add_causes(*members.front()->entry, *members[i]->entry, causes);
    if (causes.empty()) causes.insert("unknown");
    const auto [state, explanation] = group_state(causes);
    store::VariantGroup group;
    std::uint64_t max_ns = 0, max_bytes = 0;
    for (const auto* record : members) {
      const auto ns = record->entry->dur_ns.value_or(0);
      const auto bytes = record->entry->bytes.value_or(0);
      group.total_time_ns = util::saturating_add(group.total_time_ns, ns);
      group.total_bytes = util::saturating_add(group.total_bytes, bytes);
      max_ns = std::max(max_ns, ns);
      max_bytes = std::max(max_bytes, bytes);
      group.variants.push_back(variant_entry(*record, dependents));
    }
    duplicate_units = util::saturating_add(duplicate_units, members.size() - 1);
    duplicate_ns = util::saturating_add(duplicate_ns, group.total_time_ns - max_ns);
    duplicate_bytes = util::saturating_add(duplicate_bytes, group.total_bytes - max_bytes);
    group.package = std::get<0>(key);
    group.version = std::get<1>(key);
    group.crate_name = std::get<2>(key);
    group.kind = std::get<3>(key);
    group.causes = json::array(causes.begin(), causes.end());
    group.state = state;
    group.explanation = explanation;
    variants.push_back(std::move(group));
  }
  sort_costliest_first(variants, [](const store::VariantGroup& group) { return std::optional(group.total_time_ns); });

  if (metadata) section.versions = multi_version_packages(*metadata, records);
  auto& summary = section.summary;
  if (section.versions) summary.packages_with_multiple_versions = section.versions->size();
  summary.variant_groups = variants.size();
  summary.duplicate_units = duplicate_units;
  summary.duplicate_time_ns = duplicate_ns;
  summary.duplicate_bytes = duplicate_bytes;
  summary.basis = kBasis;
  return section;
}

}  // namespace waste
