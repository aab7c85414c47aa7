// Units linked into a session's graph: placeholders, observed edges, build
// scripts that ran (in both of Cargo's layouts), roles, and graphs no real
// build makes (cycles, a chain 100,000 units deep).

#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "analyze/compile_events.hpp"
#include "analyze/dependency_model.hpp"
#include "analyze/unit_graph.hpp"

namespace {

using namespace testing_support;
using analyze::UnitEdge;
using store::Unit;

// Tests that analyze::build_units turns parsed compile events into a unit list with one edge list
// per unit, and that dependency_model finds a critical path over the result. Helpers build units
// through parse_compile_event, so stems, kinds and externs come from the real parser. The tests
// check several behaviours: placeholder units appended for externs no compiled unit has, edge
// targets and their order, role assignment, build-script run units found on disk inside a session
// window, and that a cycle or a very deep chain still completes. kNoRules is the empty redaction
// rule set given to every parse.
const util::RedactionRules kNoRules;

// Formats n as 16 zero-padded lowercase hex digits, the width of a unit hash; 9 gives
// "0000000000000009". The buffer holds the 16 digits and the terminator.
std::string hash_of(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// A parsed unit of crate `name` (unit hash from `n`) whose --extern
// arguments name the given units.
Unit unit_of(const std::string& name, int n, std::vector<std::pair<std::string, int>> deps = {},
             std::vector<std::string> extra = {}) {
  // Each dependency adds the --extern arguments naming crate dep with hash m, so build_units can
  // link this unit to whichever unit has that stem.
  for (const auto& [dep, m] : deps)
    for (auto& arg : extern_args(dep, hash_of(m))) extra.push_back(arg);
  // value() throws if the event fails to parse, so every helper event must be one the parser
  // accepts.
  return analyze::parse_compile_event(compile_event(name, hash_of(n), extra), false, kNoRules).value();
}

// A unit_of with --crate-type bin, which the role cases use as a target executable.
Unit bin_of(const std::string& name, int n, std::vector<std::pair<std::string, int>> deps) {
  Unit unit = unit_of(name, n, std::move(deps), {"--crate-type", "bin"});
  return unit;
}

// An empty session gives no units, edges, unmapped externs or build-script records, and its
// dependency model has an empty path of length zero.
TEST(UnitGraph, EmptySession) {
  auto graph = analyze::build_units({}, 0, 0, {});
  EXPECT_TRUE(graph.units.empty());
  EXPECT_TRUE(graph.edges.empty());
  EXPECT_EQ(graph.unmapped_externs, 0u);
  EXPECT_TRUE(graph.build_scripts.empty());
  auto model = analyze::dependency_model(graph.units, graph.edges);
  EXPECT_TRUE(model.critical_path.empty());
  EXPECT_EQ(model.path_length_ns, 0u);
}

// The externs name fresh_dep and known, which no input unit has, so placeholders follow the three
// inputs in first-seen order: fresh_dep at index 3, known at index 4.
TEST(UnitGraph, PlaceholdersAndObservedEdges) {
  Unit a = unit_of("a", 1, {{"fresh_dep", 9}, {"known", 8}});
  Unit b = unit_of("b", 2, {{"fresh_dep", 9}, {"a", 1}});
  // b names a twice, first by its metadata file: one edge, metadata-only.
  b.externs.push_back({"a", a.stem, false});
  b.externs.push_back({"b", b.stem, false});  // itself: no edge
  // An extern with no file cannot be matched to any stem; this is the entry behind the single
  // unmapped extern expected below.
  b.externs.push_back({"nofile", "", false});
  Unit a_again = unit_of("a", 1);
  // The same crate and hash compiled again, so two inputs share a stem; the differing duration
  // only sets it apart from the first.
  a_again.duration_ns = 1;
  // Only known's stem is in the index, so only that placeholder takes package, version, kind and
  // mode from it; fresh_dep gets defaults.
  analyze::IndexStems index = {{"known-" + hash_of(8), {"known-pkg", "2.0.0", "registry", "proc-macro", "build"}}};

  auto graph = analyze::build_units({a, b, a_again}, 0, 0, index);
  // Three inputs plus the two placeholders.
  ASSERT_EQ(graph.units.size(), 5u);
  EXPECT_EQ(graph.unmapped_externs, 1u);
  const Unit& fresh = graph.units[3];
  EXPECT_EQ(fresh.id, "unit:fresh_dep-" + hash_of(9));
  // The package is the crate name with underscores turned into hyphens: fresh_dep becomes
  // fresh-dep.
  EXPECT_EQ(fresh.package, "fresh-dep");
  EXPECT_EQ(fresh.crate_name, "fresh_dep");
  EXPECT_EQ(fresh.kind, "lib");
  EXPECT_EQ(fresh.source, "unknown");
  EXPECT_EQ(fresh.freshness, "fresh");
  EXPECT_EQ(fresh.cacheability, "n/a");
  EXPECT_TRUE(fresh.exact_id.empty());
  const Unit& known = graph.units[4];
  EXPECT_EQ(known.package, "known-pkg");
  EXPECT_EQ(known.version, "2.0.0");
  EXPECT_EQ(known.kind, "proc-macro");
  EXPECT_EQ(known.mode, "build");
  // Once serialized, a placeholder still has fingerprint.target and exact_id, present as empty
  // strings rather than left out.
  auto record = store::serialize_unit(known);
  EXPECT_EQ(record["fingerprint"].at("target"), "");
  EXPECT_EQ(record["exact_id"], "");

  const std::string why = "rustc --extern argument";
  // a's edges follow the order of its --extern arguments: fresh_dep (3), then known (4). Each is
  // observed, with the rustc reason and a final flag of true.
  EXPECT_EQ(graph.edges[0], (std::vector<UnitEdge>{{3, "observed", why, true}, {4, "observed", why, true}}));
  // The stem compiled twice: edges point at the later unit.
  EXPECT_EQ(graph.edges[1], (std::vector<UnitEdge>{{3, "observed", why, true}, {2, "observed", why, true}}));
  // a_again has no externs, so its list is empty.
  EXPECT_TRUE(graph.edges[2].empty());
}

// Each case gives the input units in order and the role build_units assigns to every resulting
// unit, placeholders included. script and macro are host units that both depend on shared.
TEST(UnitGraph, RolesTable) {
  struct Case {
    const char* name;
    std::vector<Unit> units;
    std::vector<std::string> roles;
  };
  Unit script = unit_of("build_script_build", 10, {{"shared", 1}});
  script.kind = "build-script";
  script.role = "host";
  Unit macro = unit_of("m", 11, {{"shared", 1}});
  macro.kind = "proc-macro";
  macro.role = "host";
  // This library carries an explicit --target, which the last case sets against a host dependent.
  Unit cross_lib = unit_of("x", 12, {}, {"--target", "aarch64-unknown-linux-gnu"});
  std::vector<Case> cases = {
      {"a library used by a build script and a proc-macro is host",
       {unit_of("shared", 1), script, macro},
       {"host", "host", "host"}},
      {"used by a host unit and a target executable: target",
       {unit_of("shared", 1), macro, bin_of("app", 20, {{"shared", 1}})},
       {"target", "host", "target"}},
      {"a chain listed from the bottom ends at a target executable",
       {unit_of("c0", 1), unit_of("c1", 2, {{"c0", 1}}), unit_of("c2", 3, {{"c1", 2}}), bin_of("app", 4, {{"c2", 3}})},
       {"target", "target", "target", "target"}},
      {"a binary without --target that nothing uses is target; its fresh placeholder dependency too",
       {bin_of("app", 4, {{"gone", 5}})},
       {"target", "target"}},
      {"an explicit --target wins over host dependents",
       {cross_lib,
        [&] {
          Unit m = unit_of("m", 11, {{"x", 12}});
          m.kind = "proc-macro";
          m.role = "host";
          return m;
        }()},
       {"target", "host"}},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No session window and no stem index, so no build-script runs are looked for and placeholders
    // keep their defaults.
    auto graph = analyze::build_units(c.units, 0, 0, {});
    std::vector<std::string> roles;
    for (const auto& unit : graph.units) roles.push_back(unit.role);
    EXPECT_EQ(roles, c.roles);
  }
  // Units that depend only on each other tell nothing of where they run.
  Unit p = unit_of("p", 30, {{"q", 31}});
  Unit q = unit_of("q", 31, {{"p", 30}});
  // p and q name only each other, so neither is reached from a target or host unit, and both keep
  // the role unknown.
  auto cyclic = analyze::build_units({p, q}, 0, 0, {});
  EXPECT_EQ(cyclic.units[0].role, "unknown");
  EXPECT_EQ(cyclic.units[1].role, "unknown");
}

// A temporary directory with Cargo's build directory, and a session window of 60 seconds. The
// start carries half a second, so timestamps with sub-second parts must be compared exactly.
struct ScriptSession {
  TempDir dir;
  fs::path build = dir / "target/debug/build";
  std::uint64_t start = 2'000'000'000'500'000'000;  // sub-second
  std::uint64_t end = start + 60'000'000'000;
};

// The build script's compile unit and the library compiled with its output.
std::vector<Unit> script_units(const fs::path& out_dir, bool with_compile_unit, int consumers = 1) {
  // The build script's compile unit, when present, comes first. Then come `consumers` libraries of
  // package foo.
  std::vector<Unit> units;
  // The event gives no package or manifest directory, so these are set by hand; the crate name
  // build_script_build makes the parser give kind build-script.
  if (with_compile_unit) {
    Unit script =
        analyze::parse_compile_event(
            compile_event("build_script_build", hash_of(50), {"--out-dir", "/t/debug/build/foo-x"}), false, kNoRules)
            .value();
    script.package = "foo";
    script.manifest_dir = "/ws/foo";
    EXPECT_EQ(script.kind, "build-script");
    units.push_back(script);
  }
  // Each consumer points build_out_dir at the script's output and gets version 0.1.<i>, so the run
  // unit's version shows which consumer it took it from.
  for (int i = 0; i < consumers; ++i) {
    Unit lib = unit_of("foo", 51 + i);
    lib.build_out_dir = out_dir.string();
    lib.version = "0.1." + std::to_string(i);
    units.push_back(lib);
  }
  return units;
}

// In each layout the script runs from start+1 ms to start+301 ms. That gives a 300 ms run unit
// appended at index 3. The run unit has an inferred edge to the script's compile unit (index 0),
// and each consumer (1 and 2) gets an inferred edge to the run.
TEST(UnitGraph, BuildScriptRunsInBothLayouts) {
  for (auto layout : {ScriptLayout::Stable, ScriptLayout::New}) {
    SCOPED_TRACE(layout == ScriptLayout::Stable ? "stable layout" : "new layout");
    ScriptSession s;
    // write_script_run lays out a run directory under build for package foo with that hash, times
    // and output. It returns the output directory that the consumers point at.
    fs::path out = write_script_run(s.build, layout, "foo", "00112233aabbccdd", s.start + 1'000'000,
                                    s.start + 301'000'000, "cargo:rerun-if-changed=build.rs\n");
    auto graph = analyze::build_units(script_units(out, true, 2), s.start, s.end, {});
    ASSERT_EQ(graph.units.size(), 4u);
    const Unit& run = graph.units[3];
    EXPECT_EQ(run.id, "unit:run:foo-00112233aabbccdd");
    EXPECT_EQ(run.stem, "run:foo-00112233aabbccdd");
    EXPECT_EQ(run.kind, "build-script-run");
    EXPECT_EQ(run.mode, "run");
    EXPECT_EQ(run.role, "host");
    EXPECT_EQ(run.freshness, "ran");
    EXPECT_EQ(run.crate_name, "build_script_run");
    EXPECT_EQ(run.version, "0.1.0");  // the first consumer's
    EXPECT_EQ(run.duration_ns, 300'000'000u);
    EXPECT_EQ(run.start_wall_ns, s.start + 1'000'000);
    // In the stable layout the run's out_dir is the output's parent; in the new layout it is a
    // "run" directory under that parent.
    EXPECT_EQ(run.out_dir, (layout == ScriptLayout::Stable ? out.parent_path() : out.parent_path() / "run").string());
    EXPECT_EQ(graph.edges[3], (std::vector<UnitEdge>{{0, "inferred", "build script of the same package", false}}));
    for (std::size_t consumer : {1u, 2u})
      EXPECT_EQ(graph.edges[consumer],
                (std::vector<UnitEdge>{{3, "inferred", "OUT_DIR of the consuming unit", false}}));
    ASSERT_EQ(graph.build_scripts.size(), 1u);
    const auto& record = graph.build_scripts[0];
    EXPECT_EQ(record.at("package"), "foo");
    EXPECT_EQ(record.at("version"), "0.1.0");
    EXPECT_EQ(record.at("source"), "path");
    EXPECT_EQ(record.at("compile_ns"), 5'000'000);
    EXPECT_EQ(record.at("unit_id"), boost::json::value(run.id));
    // unit_id is written last among the record's keys.
    EXPECT_EQ(std::prev(record.end())->key(), "unit_id");
    EXPECT_EQ(record.at("rerun_if_changed"), 1);
  }
}

// Three script runs under one build directory: one before the window, one inside it without a
// compile unit, and one without an invocation stamp.
TEST(UnitGraph, BuildScriptsThatDidNotRunOrHaveNoCompileUnit) {
  ScriptSession s;
  // Ran before the session: a record without unit_id, no run unit, no edge.
  fs::path before = write_script_run(s.build, ScriptLayout::Stable, "old", "1111111111111111", s.start - 5'000'000'000,
                                     s.start - 4'000'000'000, "");
  // Ran in the session while its script came from earlier: no compile unit.
  fs::path fresh_script =
      write_script_run(s.build, ScriptLayout::Stable, "foo", "2222222222222222", s.start + 10, s.start + 20, "");
  // No invocation stamp: no record at all.
  fs::path no_stamp = write_script_run(s.build, ScriptLayout::Stable, "gone", "3333333333333333", s.start, 0, "");
  // Deleting the stamp leaves this run with no invocation time, so it produces no record.
  fs::remove(no_stamp.parent_path() / "invoked.timestamp");

  std::vector<Unit> units;
  // lib1, lib2 and lib3 consume the three outputs in that order, at indices 0 to 2.
  for (const auto& [out, n] : std::vector<std::pair<fs::path, int>>{{before, 1}, {fresh_script, 2}, {no_stamp, 3}}) {
    Unit lib = unit_of("lib" + std::to_string(n), n);
    lib.build_out_dir = out.string();
    units.push_back(lib);
  }
  auto graph = analyze::build_units(units, s.start, s.end, {});
  // Records exist for old and foo only; gone's is dropped.
  ASSERT_EQ(graph.build_scripts.size(), 2u);
  // In byte order of the output directory: foo-… before old-….
  EXPECT_EQ(graph.build_scripts[0].at("run_dir"), boost::json::value(fresh_script.parent_path().string()));
  EXPECT_EQ(graph.build_scripts[0].at("compile_ns"), nullptr);
  EXPECT_TRUE(graph.build_scripts[0].contains("unit_id"));
  EXPECT_FALSE(graph.build_scripts[1].contains("unit_id"));
  EXPECT_EQ(graph.build_scripts[1].at("ran_in_session"), false);
  // The three libraries plus one run unit, for foo alone: the run that ended before the session
  // gets no unit.
  ASSERT_EQ(graph.units.size(), 4u);
  EXPECT_TRUE(graph.edges[3].empty());  // the run unit: no compile unit to depend on
  EXPECT_TRUE(graph.edges[0].empty());
  EXPECT_EQ(graph.edges[1], (std::vector<UnitEdge>{{3, "inferred", "OUT_DIR of the consuming unit", false}}));
  EXPECT_TRUE(graph.edges[2].empty());
}

// Accepted: an object whose reason is the string "compiler-artifact". Rejected: another reason, a
// reason held in an array, and top-level values that are not objects.
TEST(UnitGraph, CompilerArtifactMessages) {
  EXPECT_TRUE(analyze::is_compiler_artifact(boost::json::parse(R"({"reason":"compiler-artifact","fresh":true})")));
  for (const char* text :
       {R"({"reason":"build-script-executed"})", R"({"reason":["compiler-artifact"]})", "[]", R"("compiler-artifact")"})
    EXPECT_FALSE(analyze::is_compiler_artifact(boost::json::parse(text))) << text;
}

// A --extern cycle and a chain 100,000 units deep: both finish, neither
// recurses on depth.
TEST(UnitGraph, CyclesAndDeepChains) {
  // a and b name each other. The model still yields a non-empty path, bounded at three entries
  // without fixing which units it holds.
  Unit a = unit_of("a", 1, {{"b", 2}});
  Unit b = unit_of("b", 2, {{"a", 1}});
  auto cycle = analyze::build_units({a, b}, 0, 0, {});
  auto cycle_model = analyze::dependency_model(cycle.units, cycle.edges);
  EXPECT_FALSE(cycle_model.critical_path.empty());
  EXPECT_LE(cycle_model.critical_path.size(), 3u);

  constexpr std::size_t kDepth = 100'000;
  // Default Units built by hand rather than parsed, so only the fields set below matter.
  std::vector<Unit> chain(kDepth);
  // Listed from the bottom up, each unit naming the one before it; the top
  // is a binary, so every role is decided through the whole chain.
  for (std::size_t i = 0; i < kDepth; ++i) {
    chain[i].stem = "c" + std::to_string(i);
    chain[i].id = "unit:" + chain[i].stem;
    chain[i].role = "unknown";
    chain[i].freshness = "compiled";
    chain[i].duration_ns = 2;
    // Unit i names the stem of unit i-1, so unit 0 is the bottom and unit kDepth-1 the top.
    if (i > 0) chain[i].externs.push_back({"c", chain[i - 1].stem, false});
  }
  auto graph = analyze::build_units(std::move(chain), 0, 0, {});
  // The bottom unit's role can only be settled by walking all 100,000 dependents.
  EXPECT_EQ(graph.units.front().role, "target");
  auto model = analyze::dependency_model(graph.units, graph.edges);
  // 100,000 units of 2 ns each give 200,000 ns.
  EXPECT_EQ(model.path_length_ns, 2 * kDepth);
  ASSERT_EQ(model.critical_path.size(), kDepth);
  // The path runs from the bottom unit up to the top one.
  EXPECT_EQ(model.critical_path.front().unit, 0u);
  EXPECT_EQ(model.critical_path.back().unit, kDepth - 1);
}

}  // namespace
