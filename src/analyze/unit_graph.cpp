#include "analyze/unit_graph.hpp"

#include <algorithm>
#include <map>

#include "analyze/build_script_output.hpp"
#include "inventory/layout_rules.hpp"
#include "util/paths.hpp"

namespace analyze {

namespace {

constexpr std::string_view kObservedWhy = "rustc --extern argument";
constexpr std::string_view kRunWhy = "build script of the same package";
constexpr std::string_view kOutDirWhy = "OUT_DIR of the consuming unit";

store::Unit placeholder_unit(const store::ExternRef& ref, const IndexStems& index_stems) {
  store::Unit unit;
  unit.id = "unit:" + ref.stem;
  unit.stem = ref.stem;
  unit.crate_name = ref.name;
  if (auto found = index_stems.find(ref.stem); found != index_stems.end()) {
    unit.package = found->second.package;
    unit.version = found->second.version;
    unit.source = found->second.source;
    unit.kind = found->second.kind;
    unit.mode = found->second.mode;
  } else {
    unit.package = ref.name;
    std::replace(unit.package.begin(), unit.package.end(), '_', '-');
    unit.source = "unknown";
    unit.kind = "lib";
  }
  unit.role = "unknown";
  unit.freshness = "fresh";
  unit.cacheability = "n/a";
  return unit;
}

store::Unit run_unit(const inventory::BuildScriptPaths& paths, const store::Unit& consumer,
                     const boost::json::object& record) {
  store::Unit unit;
  unit.id = "unit:run:" + paths.unit_name;
  unit.stem = "run:" + paths.unit_name;
  unit.package = consumer.package;
  unit.version = consumer.version;
  unit.source = consumer.source;
  unit.manifest_dir = consumer.manifest_dir;
  unit.crate_name = "build_script_run";
  unit.kind = "build-script-run";
  unit.mode = "run";
  unit.role = "host";
  unit.freshness = "ran";
  if (const auto* start = record.if_contains("started_wall_ns"); start && start->is_uint64())
    unit.start_wall_ns = start->get_uint64();
  if (const auto* duration = record.if_contains("duration_ns"); duration && duration->is_uint64())
    unit.duration_ns = duration->get_uint64();
  unit.out_dir = util::os_to_string_lossy(paths.run_dir);
  unit.cacheability = "n/a";
  return unit;
}

void add_edge(std::vector<UnitEdge>& edges, std::size_t dependency, std::string_view basis, std::string_view why,
              bool rmeta) {
  edges.push_back(UnitEdge{dependency, std::string(basis), std::string(why), rmeta});
}

void add_placeholders(UnitGraph& graph, std::size_t parsed, std::unordered_map<std::string, std::size_t>& stems,
                      const IndexStems& index_stems) {
  for (std::size_t i = 0; i < parsed; ++i) {
    // Appending placeholders may move the units; index, never hold a reference.
    for (std::size_t e = 0; e < graph.units[i].externs.size(); ++e) {
      const store::ExternRef ref = graph.units[i].externs[e];
      if (ref.stem.empty()) {
        ++graph.unmapped_externs;
        continue;
      }
      if (stems.contains(ref.stem)) continue;
      stems.emplace(ref.stem, graph.units.size());
      graph.units.push_back(placeholder_unit(ref, index_stems));
    }
  }
}

void add_observed_edges(UnitGraph& graph, std::size_t parsed,
                        const std::unordered_map<std::string, std::size_t>& stems) {
  for (std::size_t i = 0; i < parsed; ++i) {
    auto& edges = graph.edges[i];
    for (const auto& ref : graph.units[i].externs) {
      if (ref.stem.empty()) continue;
      std::size_t dependency = stems.at(ref.stem);
      if (dependency == i) continue;
      bool known =
          std::any_of(edges.begin(), edges.end(), [&](const UnitEdge& edge) { return edge.dependency == dependency; });
      if (!known) add_edge(edges, dependency, "observed", kObservedWhy, ref.rmeta);
    }
  }
}

void add_build_script_runs(UnitGraph& graph, std::size_t parsed, std::uint64_t session_start_ns,
                           std::uint64_t session_end_ns) {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < parsed; ++i)
    if (graph.units[i].build_out_dir) groups[*graph.units[i].build_out_dir].push_back(i);

  // Each group adds at most one unit: reserved, the units never move, so
  // the views below stay valid.
  graph.units.reserve(graph.units.size() + groups.size());
  // The first build-script unit of each package, found without a scan of
  // all units per group, so that many build scripts stay cheap.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> script_units;
  for (std::size_t i = 0; i < parsed; ++i) {
    const store::Unit& unit = graph.units[i];
    if (unit.kind == "build-script") script_units.try_emplace({unit.package, unit.manifest_dir}, i);
  }

  for (const auto& [out_dir, consumers] : groups) {
    auto paths = inventory::build_script_output_paths(out_dir);
    if (!paths) continue;
    auto record = build_script_output(*paths, out_dir, session_start_ns, session_end_ns);
    if (!record) continue;
    const store::Unit& first = graph.units[consumers.front()];
    std::optional<std::size_t> compile_unit;
    if (auto found = script_units.find({first.package, first.manifest_dir}); found != script_units.end())
      compile_unit = found->second;
    (*record)["package"] = first.package;
    (*record)["version"] = first.version;
    (*record)["source"] = first.source;
    std::optional<std::uint64_t> compile_ns = compile_unit ? graph.units[*compile_unit].duration_ns : std::nullopt;
    if (compile_ns)
      (*record)["compile_ns"] = *compile_ns;
    else
      (*record)["compile_ns"] = nullptr;

    const auto* ran = record->if_contains("ran_in_session");
    if (ran && ran->is_bool() && ran->get_bool()) {
      store::Unit run = run_unit(*paths, first, *record);
      (*record)["unit_id"] = run.id;
      std::size_t run_index = graph.units.size();
      graph.units.push_back(std::move(run));
      graph.edges.emplace_back();
      if (compile_unit) add_edge(graph.edges[run_index], *compile_unit, "inferred", kRunWhy, false);
      for (std::size_t consumer : consumers) add_edge(graph.edges[consumer], run_index, "inferred", kOutDirWhy, false);
    }
    graph.build_scripts.push_back(std::move(*record));
  }
}

// A unit's role follows from its dependents' roles: "host" once all of them
// are host, "target" once any of them is. Neither depends on the order in
// which roles are decided, so instead of repeating passes over the list
// until nothing changes (quadratic on a long chain listed bottom-up), each
// decided role is pushed to the units it depends on, which are looked at
// again. Counters make each look constant time.
void resolve_roles(UnitGraph& graph) {
  std::size_t count = graph.units.size();
  std::vector<std::size_t> dependents(count, 0), host_dependents(count, 0), target_dependents(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    for (const auto& edge : graph.edges[i]) ++dependents[edge.dependency];

  std::vector<std::size_t> decided;
  auto decide = [&](std::size_t i, const char* role) {
    graph.units[i].role = role;
    decided.push_back(i);
  };
  auto look_at = [&](std::size_t i) {
    const store::Unit& unit = graph.units[i];
    if (unit.role != "unknown") return;
    if (unit.target) {
      decide(i, "target");
    } else if (dependents[i] == 0) {
      // A unit nothing depends on is built for where the user runs it; a
      // fresh placeholder that nothing uses tells nothing.
      if (unit.freshness != "fresh") decide(i, "target");
    } else if (host_dependents[i] == dependents[i]) {
      decide(i, "host");
    } else if (target_dependents[i] > 0) {
      decide(i, "target");
    }
  };
  auto publish = [&](std::size_t d) {
    const std::string& role = graph.units[d].role;
    for (const auto& edge : graph.edges[d]) {
      if (role == "host") ++host_dependents[edge.dependency];
      if (role == "target") ++target_dependents[edge.dependency];
    }
  };

  // Roles set from the start (proc-macros, build scripts, run units) count
  // before any unit is looked at.
  for (std::size_t i = 0; i < count; ++i)
    if (graph.units[i].role != "unknown") publish(i);
  for (std::size_t i = 0; i < count; ++i) look_at(i);
  while (!decided.empty()) {
    std::size_t d = decided.back();
    decided.pop_back();
    publish(d);
    for (const auto& edge : graph.edges[d]) look_at(edge.dependency);
  }
}

}  // namespace

UnitGraph build_units(std::vector<store::Unit> units, std::uint64_t session_start_ns, std::uint64_t session_end_ns,
                      const IndexStems& index_stems) {
  UnitGraph graph;
  graph.units = std::move(units);
  std::size_t parsed = graph.units.size();

  std::unordered_map<std::string, std::size_t> stems;
  stems.reserve(parsed * 2);
  for (std::size_t i = 0; i < parsed; ++i) stems[graph.units[i].stem] = i;

  add_placeholders(graph, parsed, stems, index_stems);
  graph.edges.resize(graph.units.size());
  add_observed_edges(graph, parsed, stems);
  add_build_script_runs(graph, parsed, session_start_ns, session_end_ns);
  resolve_roles(graph);
  return graph;
}

bool is_compiler_artifact(const boost::json::value& message) {
  const auto* object = message.if_object();
  const auto* reason = object ? object->if_contains("reason") : nullptr;
  return reason && reason->is_string() && reason->get_string() == "compiler-artifact";
}

}  // namespace analyze
