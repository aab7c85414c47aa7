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

// The member as an object, created when it is missing; the load made sure a
// present one is an object.
json::object& object_member(json::object& index, std::string_view name) {
  json::value& member = index[name];
  if (!member.is_object()) member = json::object();
  return member.as_object();
}

json::array& array_member(json::object& object, std::string_view name) {
  json::value& member = object[name];
  if (!member.is_array()) member = json::array();
  return member.as_array();
}

bool runs_include(const json::value& list, std::string_view session) {
  const auto* array = list.if_array();
  if (!array) return false;
  for (const auto& element : *array) {
    const auto* object = element.if_object();
    if (!object) continue;
    const auto* run = util::text_of(object->if_contains("run"));
    if (run && *run == session) return true;
  }
  return false;
}

}  // namespace

json::value empty_unit_index() {
  json::object index;
  index["version"] = 1;
  index["last_clean_wall_ns"] = nullptr;
  index["units"] = json::object();
  index["rebuild_log"] = json::object();
  index["build_scripts"] = json::object();
  return index;
}

util::Result<json::value> load_unit_index(const fs::path& path) {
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
  return std::move(*parsed);
}

util::IoResult<void> save_unit_index(const json::value& index, const fs::path& path) {
  return util::write_file_atomic(path, json::serialize(index), true);
}

void for_each_unit_entry(const json::value& index, const std::function<void(const json::object&)>& visit) {
  const auto* units = unit_members(index);
  if (!units) return;
  for (const auto& member : *units) {
    const auto* entries = member.value().if_array();
    if (!entries) continue;
    for (const auto& entry : *entries)
      if (const auto* object = entry.if_object()) visit(*object);
  }
}

void collect_unit_stems(const json::value& index, std::unordered_set<std::string>& stems) {
  for_each_unit_entry(index, [&](const json::object& entry) {
    if (const auto* stem = util::text_of(entry.if_contains("stem"))) stems.emplace(*stem);
  });
}

std::unordered_set<std::string> index_unit_stems(const json::value& index) {
  std::unordered_set<std::string> stems;
  collect_unit_stems(index, stems);
  return stems;
}

bool index_has_run(const json::value& index, std::string_view session) {
  if (const auto* units = unit_members(index))
    for (const auto& member : *units)
      if (runs_include(member.value(), session)) return true;
  if (const auto* log = rebuild_log(index); log && log->is_object())
    for (const auto& member : log->get_object())
      if (runs_include(member.value(), session)) return true;
  return false;
}

json::object unit_entry(const store::Unit& unit, std::string_view session, std::uint64_t start_ns) {
  return store::serialize_unit_entry(store::unit_entry_of(unit, session, start_ns));
}

void record_run_in_index(json::value& index_value, const std::vector<store::Unit>& units, const json::value& rebuilds,
                         const RunFacts& run) {
  if (!index_value.is_object()) index_value = empty_unit_index();
  json::object& index = index_value.as_object();

  if (run.family == "clean" && run.succeeded) index["last_clean_wall_ns"] = run.start_ns;

  std::unordered_set<std::string_view> fresh;
  for (const auto& unit : units)
    if (unit.freshness == "fresh") fresh.insert(unit.stem);
  json::object& entries_by_key = object_member(index, "units");
  if (!fresh.empty()) {
    for (auto& member : entries_by_key) {
      auto* entries = member.value().if_array();
      if (!entries) continue;
      for (auto& entry : *entries) {
        auto* object = entry.if_object();
        const auto* stem = object ? util::text_of(object->if_contains("stem")) : nullptr;
        if (stem && fresh.contains(std::string_view(*stem))) (*object)["last_used_ns"] = run.start_ns;
      }
    }
  }

  for (const auto& unit : units) {
    if ((unit.freshness != "compiled" && unit.freshness != "restored") || unit.kind == "build-script-run") continue;
    json::array& entries = array_member(entries_by_key, unit.logical_key);
    auto same_stem = [&](const json::value& element) {
      const auto* object = element.if_object();
      const auto* stem = object ? util::text_of(object->if_contains("stem")) : nullptr;
      return stem && *stem == unit.stem;
    };
    for (auto it = entries.begin(); it != entries.end();) it = same_stem(*it) ? entries.erase(it) : it + 1;
    entries.insert(entries.begin(), unit_entry(unit, run.session, run.start_ns));
    if (entries.size() > kUnitEntriesPerKey) entries.resize(kUnitEntriesPerKey);
  }

  const auto* rows = util::json_member(rebuilds, "units");
  if (!rows || !rows->is_array()) return;
  json::object& log = object_member(index, "rebuild_log");
  for (const auto& element : rows->get_array()) {
    const auto* row = element.if_object();
    if (!row) continue;
    const auto* reason = util::text_of(row->if_contains("reason"));
    const auto* key = util::text_of(row->if_contains("logical_key"));
    if ((reason && *reason == "new") || !key) continue;
    json::array& entries = array_member(log, *key);
    json::object entry;
    entry["run"] = run.session;
    entry["reason"] = util::member_copy(*row, "reason");
    entry["cost_ns"] = util::member_copy(*row, "cost_ns");
    entry["unit"] = util::member_copy(*row, "package");
    entry["kind"] = util::member_copy(*row, "kind");
    entries.emplace_back(std::move(entry));
    if (entries.size() > kRebuildLogPerKey)
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kRebuildLogPerKey));
  }
}

UnitUsage unit_usage_maps(const json::value& index, const std::vector<store::Unit>& units) {
  UnitUsage usage;
  for_each_unit_entry(index, [&](const json::object& stored) {
    const store::UnitEntry entry = store::parse_unit_entry(stored);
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

std::optional<std::uint64_t> last_clean_wall_ns(const json::value& index) {
  return util::unsigned_of(util::json_member(index, "last_clean_wall_ns"));
}

const json::value* rebuild_log(const json::value& index) { return util::json_member(index, "rebuild_log"); }

const json::value* build_script_history(const json::value& index, std::string_view package_version) {
  const auto* scripts = util::json_member(index, "build_scripts");
  return scripts ? util::json_member(*scripts, package_version) : nullptr;
}

const json::object* unit_members(const json::value& index) {
  const auto* units = util::json_member(index, "units");
  return units ? units->if_object() : nullptr;
}

const json::array* unit_entries(const json::value& index, std::string_view logical_key) {
  const auto* units = unit_members(index);
  const auto* entries = units ? units->if_contains(logical_key) : nullptr;
  return entries ? entries->if_array() : nullptr;
}

}  // namespace waste
