#include "waste/proc_macros.hpp"

#include <unordered_set>

#include "store/proc_macros_section.hpp"
#include "util/numbers.hpp"
#include "waste/cost_order.hpp"

namespace waste {

namespace json = boost::json;

namespace {

constexpr std::string_view kExpansionUnmeasured =
    "a stable toolchain does not expose time spent expanding macros in dependent crates; only the macro crate's own "
    "compilation is measured";
constexpr std::string_view kCacheNote =
    "proc-macro crates invoke the system linker and are not cached by sccache; macros that read files are a caching "
    "hazard in the crates that use them";

// Every unit that depends on `start` directly or through others.
std::unordered_set<std::size_t> downstream_of(std::size_t start,
                                              const std::vector<std::vector<std::size_t>>& dependents) {
  std::unordered_set<std::size_t> visited;
  std::vector<std::size_t> stack{start};
  while (!stack.empty()) {
    const std::size_t unit = stack.back();
    stack.pop_back();
    for (std::size_t dependent : dependents[unit])
      if (visited.insert(dependent).second) stack.push_back(dependent);
  }
  return visited;
}

}  // namespace

store::ProcMacrosSection proc_macros_section(const std::vector<store::Unit>& units, const DependencyLists& dependencies,
                                             const std::vector<std::size_t>& critical_path) {
  const std::unordered_set<std::size_t> on_path(critical_path.begin(), critical_path.end());
  std::vector<std::vector<std::size_t>> dependents(units.size());
  for (std::size_t unit = 0; unit < dependencies.size() && unit < units.size(); ++unit)
    for (std::size_t dependency : dependencies[unit])
      if (dependency < units.size()) dependents[dependency].push_back(unit);

  store::ProcMacrosSection section;
  for (std::size_t position = 0; position < units.size(); ++position) {
    const auto& unit = units[position];
    if (unit.kind != "proc-macro") continue;
    const std::unordered_set<std::size_t> direct(dependents[position].begin(), dependents[position].end());
    const auto downstream = downstream_of(position, dependents);
    std::uint64_t downstream_ns = 0;
    for (std::size_t member : downstream)
      downstream_ns = util::saturating_add(downstream_ns, units[member].duration_ns.value_or(0));
    const bool critical = on_path.contains(position);
    const char* state = critical                                                         ? "critical-path-candidate"
                        : unit.duration_ns && *unit.duration_ns >= kExpensiveProcMacroNs ? "expensive"
                                                                                         : "observed";
    store::ProcMacroRow row;
    row.unit_id = unit.id;
    row.package = unit.package;
    row.version = unit.version;
    row.freshness = unit.freshness;
    row.compile_ns = unit.duration_ns;
    row.on_critical_path = critical;
    row.state = state;
    row.direct_dependents = direct.size();
    row.downstream_units = downstream.size();
    row.downstream_compile_ns = downstream_ns;
    row.cacheable_by_sccache = false;
    row.cache_note = kCacheNote;
    section.units.push_back(std::move(row));
  }
  sort_costliest_first(section.units, [](const store::ProcMacroRow& row) { return row.compile_ns; });
  section.execution_time_unavailable = kExpansionUnmeasured;
  return section;
}

}  // namespace waste
