#include "waste/codegen.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace waste {

namespace {

constexpr std::string_view kLinkPhaseUnmeasured =
    "rustc does not report the linker's share of a unit on a stable toolchain; the whole unit duration is shown";

bool considered(const store::Unit& unit) {
  return (unit.freshness == "compiled" || unit.freshness == "restored") && unit.kind != "build-script-run";
}

std::optional<std::string> option(const store::Unit& unit, const std::string& name, const char* absent) {
  auto found = unit.codegen.find(name);
  if (found != unit.codegen.end()) return found->second;
  return absent ? std::optional<std::string>(absent) : std::nullopt;
}

struct Group {
  store::CodegenSettings settings;
  std::uint64_t units = 0;
  std::uint64_t workspace_units = 0;
  std::uint64_t time_ns = 0;
  std::uint64_t output_bytes = 0;
};

// Stable, most expensive first; a row without the cost after every row with it.
template <class Row>
void sort_by_cost(std::vector<Row>& rows, std::optional<std::uint64_t> Row::*cost) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return (a.*cost).has_value() && (!(b.*cost).has_value() || *(a.*cost) > *(b.*cost));
  });
}

}  // namespace

store::CodegenSettings codegen_settings(const store::Unit& unit) {
  auto opt = unit.codegen.find("opt-level");
  const bool development = opt == unit.codegen.end() || opt->second == "0" || opt->second == "1";
  store::CodegenSettings settings;
  settings.opt_level = util::text_or_null(option(unit, "opt-level", "0"));
  settings.debuginfo = util::text_or_null(option(unit, "debuginfo", "0"));
  settings.codegen_units = option(unit, "codegen-units", nullptr);
  settings.lto = option(unit, "lto", nullptr);
  settings.panic = option(unit, "panic", "unwind");
  settings.incremental = unit.incremental;
  settings.split_debuginfo = option(unit, "split-debuginfo", nullptr);
  settings.strip = option(unit, "strip", nullptr);
  settings.build_class = development ? "development" : "optimized";
  settings.role = unit.role;
  return settings;
}

store::CodegenSection codegen_section(const std::vector<store::Unit>& units,
                                      const store::SessionRecord& session_record) {
  // Keyed by the settings' compact text, so that equal settings share a group
  // and groups of equal time come out in the key's byte order.
  std::map<std::string, Group> groups;
  store::CodegenSection section;
  auto& linking = section.linking_units.emplace();
  std::uint64_t linking_ns = 0;
  for (const auto& unit : units) {
    if (!considered(unit)) continue;
    auto settings = codegen_settings(unit);
    auto& group = groups[util::json_compact(store::serialize(settings))];
    if (group.units == 0) group.settings = std::move(settings);
    ++group.units;
    if (unit.source == "path") ++group.workspace_units;
    group.time_ns = util::saturating_add(group.time_ns, unit.duration_ns.value_or(0));
    group.output_bytes = util::saturating_add(group.output_bytes, unit.output_bytes.value_or(0));
    if (!unit.links) continue;
    linking_ns = util::saturating_add(linking_ns, unit.duration_ns.value_or(0));
    linking.push_back({unit.id, unit.package, unit.kind, unit.duration_ns, unit.output_bytes,
                       unit.linker.value_or("platform default"), option(unit, "lto", nullptr), unit.on_critical_path});
  }
  for (auto& [key, group] : groups)
    section.settings.push_back({std::move(group.settings), group.units, group.workspace_units,
                                group.units - group.workspace_units, group.time_ns, group.output_bytes});
  sort_by_cost(section.settings, &store::CodegenGroup::time_ns);
  sort_by_cost(linking, &store::LinkingUnit::duration_ns);

  const bool release = session_record.command && session_record.command->release;
  section.requested_profile = release ? "release" : "dev";
  section.linking_unit_time_ns = linking_ns;
  section.link_phase_unavailable = kLinkPhaseUnmeasured;
  return section;
}

}  // namespace waste
