#include "waste/codegen.hpp"

#include <map>
#include <string>

#include <boost/json/array.hpp>

#include "util/json.hpp"
#include "util/numbers.hpp"
#include "waste/cost_order.hpp"

namespace waste {

namespace json = boost::json;

namespace {

constexpr std::string_view kLinkPhaseUnmeasured =
    "rustc does not report the linker's share of a unit on a stable toolchain; the whole unit duration is shown";

bool considered(const store::Unit& unit) {
  return (unit.freshness == "compiled" || unit.freshness == "restored") && unit.kind != "build-script-run";
}

json::value option(const store::Unit& unit, const std::string& name, const char* absent) {
  auto found = unit.codegen.find(name);
  if (found != unit.codegen.end()) return json::value(found->second);
  return absent ? json::value(absent) : json::value(nullptr);
}

json::value optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

struct Group {
  json::object settings;
  std::uint64_t units = 0;
  std::uint64_t workspace_units = 0;
  std::uint64_t time_ns = 0;
  std::uint64_t output_bytes = 0;
};

}  // namespace

json::object codegen_settings(const store::Unit& unit) {
  auto opt = unit.codegen.find("opt-level");
  const bool development = opt == unit.codegen.end() || opt->second == "0" || opt->second == "1";
  json::object settings;
  settings["opt_level"] = option(unit, "opt-level", "0");
  settings["debuginfo"] = option(unit, "debuginfo", "0");
  settings["codegen_units"] = option(unit, "codegen-units", nullptr);
  settings["lto"] = option(unit, "lto", nullptr);
  settings["panic"] = option(unit, "panic", "unwind");
  settings["incremental"] = unit.incremental;
  settings["split_debuginfo"] = option(unit, "split-debuginfo", nullptr);
  settings["strip"] = option(unit, "strip", nullptr);
  settings["class"] = development ? "development" : "optimized";
  settings["role"] = unit.role;
  return settings;
}

json::object codegen_section(const std::vector<store::Unit>& units, const store::SessionRecord& session_record) {
  // Keyed by the settings' compact text, so that equal settings share a group
  // and groups of equal time come out in the key's byte order.
  std::map<std::string, Group> groups;
  json::array linking;
  std::uint64_t linking_ns = 0;
  for (const auto& unit : units) {
    if (!considered(unit)) continue;
    auto settings = codegen_settings(unit);
    auto& group = groups[util::json_compact(settings)];
    if (group.units == 0) group.settings = std::move(settings);
    ++group.units;
    if (unit.source == "path") ++group.workspace_units;
    group.time_ns = util::saturating_add(group.time_ns, unit.duration_ns.value_or(0));
    group.output_bytes = util::saturating_add(group.output_bytes, unit.output_bytes.value_or(0));
    if (!unit.links) continue;
    linking_ns = util::saturating_add(linking_ns, unit.duration_ns.value_or(0));
    json::object row;
    row["unit_id"] = unit.id;
    row["package"] = unit.package;
    row["kind"] = unit.kind;
    row["duration_ns"] = optional_u64(unit.duration_ns);
    row["output_bytes"] = optional_u64(unit.output_bytes);
    row["linker"] = unit.linker.value_or("platform default");
    row["lto"] = option(unit, "lto", nullptr);
    row["on_critical_path"] = unit.on_critical_path;
    linking.emplace_back(std::move(row));
  }
  json::array settings;
  for (auto& [key, group] : groups)
    settings.emplace_back(json::object{{"settings", std::move(group.settings)},
                                       {"units", group.units},
                                       {"workspace_units", group.workspace_units},
                                       {"dependency_units", group.units - group.workspace_units},
                                       {"time_ns", group.time_ns},
                                       {"output_bytes", group.output_bytes}});
  sort_by_time(settings);
  sort_by_duration(linking);

  const bool release = session_record.command && session_record.command->release;
  json::object section;
  section["requested_profile"] = release ? "release" : "dev";
  section["settings"] = std::move(settings);
  section["linking"] = json::object{{"units", std::move(linking)},
                                    {"linking_unit_time_ns", linking_ns},
                                    {"unavailable", json::object{{"link_phase_ns", kLinkPhaseUnmeasured}}}};
  return section;
}

}  // namespace waste
