#include "waste/unit_index.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "platform/file_io.hpp"
#include "store/unit_index.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace waste {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::string unreadable(const fs::path& path) {
  return fmt::format(
      "the unit index {} is unreadable or of an unknown version; remove it to rebuild it from future "
      "runs",
      util::os_to_string_lossy(path));
}

// Every member of the object, when present, holds an array.
bool members_are_arrays(const json::value* value) {
  if (!value) return true;
  const auto* object = value->if_object();
  if (!object) return false;
  for (const auto& member : *object)
    if (!member.value().is_array()) return false;
  return true;
}

}  // namespace

store::UnitIndex empty_unit_index() { return {}; }

util::Result<store::UnitIndex> load_unit_index(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return empty_unit_index();
    return util::fail(unreadable(path));
  }
  auto parsed = util::parse_json(*text);
  if (!parsed || !parsed->is_object() || !util::json_number_is(*parsed, "version", 1))
    return util::fail(unreadable(path));
  const auto& index = parsed->get_object();
  const auto* units = index.if_contains("units");
  const auto* scripts = index.if_contains("build_scripts");
  if (!units || !units->is_object() || !members_are_arrays(units) ||
      !members_are_arrays(index.if_contains("rebuild_log")) || (scripts && !scripts->is_object()))
    return util::fail(unreadable(path));
  return store::parse_unit_index(*parsed);
}

util::IoResult<void> save_unit_index(const store::UnitIndex& index, const fs::path& path) {
  return util::write_file_atomic(path, json::serialize(store::serialize(index)), true);
}

void for_each_unit_entry(const store::UnitIndex& index, const std::function<void(const store::UnitEntry&)>& visit) {
  for (const auto& [key, entries] : index.units)
    for (const auto& entry : entries) visit(entry);
}

void collect_unit_stems(const store::UnitIndex& index, std::unordered_set<std::string>& stems) {
  for_each_unit_entry(index, [&](const store::UnitEntry& entry) {
    if (entry.stem) stems.emplace(*entry.stem);
  });
}

std::unordered_set<std::string> index_unit_stems(const store::UnitIndex& index) {
  std::unordered_set<std::string> stems;
  collect_unit_stems(index, stems);
  return stems;
}

bool index_has_run(const store::UnitIndex& index, std::string_view session) {
  for (const auto& [key, entries] : index.units)
    for (const auto& entry : entries)
      if (entry.run == session) return true;
  for (const auto& [key, entries] : index.rebuild_log)
    for (const auto& entry : entries)
      if (entry.run == session) return true;
  return false;
}

void record_run_in_index(store::UnitIndex& index, const std::vector<store::Unit>& units,
                         const store::RebuildsSection& rebuilds, const RunFacts& run) {
  if (run.family == "clean" && run.succeeded) index.last_clean_wall_ns = run.start_ns;

  std::unordered_set<std::string_view> fresh;
  for (const auto& unit : units)
    if (unit.freshness == "fresh") fresh.insert(unit.stem);
  if (!fresh.empty())
    for (auto& [key, entries] : index.units)
      for (auto& entry : entries)
        if (entry.stem && fresh.contains(std::string_view(*entry.stem))) entry.last_used_ns = run.start_ns;

  for (const auto& unit : units) {
    if ((unit.freshness != "compiled" && unit.freshness != "restored") || unit.kind == "build-script-run") continue;
    auto& entries = index.units[unit.logical_key];
    std::erase_if(entries, [&](const store::UnitEntry& entry) { return entry.stem == unit.stem; });
    entries.insert(entries.begin(), store::unit_entry_of(unit, run.session, run.start_ns));
    if (entries.size() > kUnitEntriesPerKey) entries.resize(kUnitEntriesPerKey);
  }

  for (const auto& row : rebuilds.units) {
    if (row.reason == "new" || !row.logical_key) continue;
    auto& entries = index.rebuild_log[*row.logical_key];
    entries.push_back({run.session, util::text_or_null(row.reason), util::number_or_null(row.cost_ns),
                       util::text_or_null(row.package), util::text_or_null(row.kind)});
    if (entries.size() > kRebuildLogPerKey)
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kRebuildLogPerKey));
  }
}

UnitUsage unit_usage_maps(const store::UnitIndex& index, const std::vector<store::Unit>& units) {
  UnitUsage usage;
  for_each_unit_entry(index, [&](const store::UnitEntry& entry) {
    if (!entry.stem) return;
    const std::string& key = *entry.stem;
    usage.last_used_ns[key] = entry.last_used_ns.value_or(0);
    if (entry.dur_ns) usage.last_compile_ns[key] = *entry.dur_ns;
    if (entry.kind == "proc-macro") usage.proc_macro_stems.insert(key);
  });
  std::uint64_t now = util::now_unix_ns();
  for (const auto& unit : units) {
    usage.last_used_ns[unit.stem] = now;
    if (unit.duration_ns) usage.last_compile_ns[unit.stem] = *unit.duration_ns;
    if (unit.kind == "proc-macro") usage.proc_macro_stems.insert(unit.stem);
  }
  return usage;
}

const std::vector<store::UnitEntry>* unit_entries(const store::UnitIndex& index, std::string_view logical_key) {
  return index.units.find(logical_key);
}

const json::value* build_script_history(const store::UnitIndex& index, std::string_view package_version) {
  return index.build_scripts.find(package_version);
}

}  // namespace waste
