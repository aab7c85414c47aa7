// The schedule model over a unit graph: when each unit could have started,
// and the chain of units that bounds the build.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "analyze/dependency_model.hpp"

namespace {

using analyze::PathStep;
using analyze::UnitEdge;
using store::Unit;

struct Spec {
  std::optional<std::uint64_t> duration;
  std::optional<std::uint64_t> rmeta = std::nullopt;
  bool links = false;
};

struct Dep {
  std::size_t on;
  bool rmeta = false;
  std::string basis = "observed";
};

struct Case {
  const char* name;
  std::vector<Spec> units;
  std::vector<std::vector<Dep>> deps;
  std::vector<PathStep> path;
  std::uint64_t length;
  std::vector<std::uint64_t> finish;
};

TEST(DependencyModel, CriticalPathTable) {
  std::vector<Case> cases = {
      {"one unit", {{10}}, {{}}, {{0, "observed"}}, 10, {10}},
      {"equal independent units: the later one", {{5}, {5}}, {{}, {}}, {{1, "observed"}}, 5, {5, 5}},
      {"metadata-only dependent starts at the dependency's .rmeta",
       {{100, 30}, {80}},
       {{}, {{0, true}}},
       {{0, "observed"}, {1, "observed"}},
       110,
       {100, 110}},
      {"metadata-only without an rmeta time waits for the finish",
       {{100}, {10}},
       {{}, {{0, true}}},
       {{0, "observed"}, {1, "observed"}},
       110,
       {100, 110}},
      {"a linking unit waits for the deepest finish of its closure",
       // A=0 (slow), B=1 needs only A's metadata, L=2 links against B.
       {{100, 10}, {5}, {7, std::nullopt, true}},
       {{}, {{0, true}}, {{1, false}}},
       {{0, "observed"}, {2, "modeled"}},
       107,
       {100, 15, 107}},
      {"equal ready times: the first entry is the predecessor",
       {{20}, {20}, {1}},
       {{}, {}, {{1}, {0}}},
       {{1, "observed"}, {2, "observed"}},
       21,
       {20, 20, 21}},
      {"a unit without a duration adds nothing but can be on the path",
       {{8}, {std::nullopt}},
       {{}, {{0, false, "inferred"}}},
       {{0, "observed"}, {1, "inferred"}},
       8,
       {8, 8}},
      {"a cycle: the walk stops one entry after the unit count",
       {{3}, {4}},
       {{{1}}, {{0}}},
       {{0, "observed"}, {1, "observed"}, {0, "observed"}},
       7,
       {7, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Unit> units(c.units.size());
    std::vector<std::vector<UnitEdge>> edges(c.units.size());
    for (std::size_t i = 0; i < c.units.size(); ++i) {
      units[i].duration_ns = c.units[i].duration;
      units[i].rmeta_ready_ns = c.units[i].rmeta;
      units[i].links = c.units[i].links;
      for (const auto& dep : c.deps[i]) edges[i].push_back({dep.on, dep.basis, "why", dep.rmeta});
    }
    auto model = analyze::dependency_model(units, edges);
    EXPECT_EQ(model.critical_path, c.path);
    EXPECT_EQ(model.path_length_ns, c.length);
    EXPECT_EQ(model.finish_ns, c.finish);
  }
}

TEST(DependencyModel, PathRecord) {
  Unit unit;
  unit.id = "unit:a-1";
  unit.package = "a";
  unit.version = "1.0.0";
  unit.kind = "lib";
  unit.freshness = "compiled";
  unit.duration_ns = 9;
  EXPECT_EQ(boost::json::value(store::serialize(analyze::critical_path_record(unit, {0, "modeled"}))),
            boost::json::parse(R"({"unit_id":"unit:a-1","package":"a@1.0.0","kind":"lib","freshness":"compiled",
                                   "duration_ns":9,"edge_confidence":"modeled"})"));
  unit.version.clear();
  unit.duration_ns.reset();
  auto record = store::serialize(analyze::critical_path_record(unit, {0, "observed"}));
  EXPECT_EQ(record["package"], "a");
  EXPECT_EQ(record["duration_ns"], nullptr);
}

}  // namespace
