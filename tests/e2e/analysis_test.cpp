// Real builds recorded through the front end, read back by the analysis:
// units of every kind with their roles, observed and inferred edges, a
// critical path no longer than the build, Cargo's own timings of the same
// units, and build scripts in both of Cargo's directory layouts.

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "analysis_fixture.hpp"
#include "analysis_workspace.hpp"
#include "analyze/build_script_output.hpp"
#include "analyze/compile_events.hpp"
#include "analyze/dependency_model.hpp"
#include "analyze/unit_graph.hpp"
#include "cache_fixture.hpp"
#include "inventory/layout_rules.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;

// One session read back in stages: its stored record, the compile events loaded from the directory
// the record names, the units and edges built from those events, and the dependency model computed
// over the units and edges.
struct Analysed {
  boost::json::object record;
  analyze::CompileEvents events;
  analyze::UnitGraph graph;
  analyze::DependencyModel model;
};

// The newest session of the workspace, analysed.
Analysed analyse_latest(const Home& h, const fs::path& ws) {
  // Sessions are stored per workspace under `workspaces/<id>/sessions`, one JSON file each, with
  // the session id as the file stem; the ids are sorted and the last one is the session read.
  fs::path store = h.home / "workspaces" / store::workspace_id(ws);
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(store / "sessions")) ids.push_back(entry.path().stem().string());
  std::sort(ids.begin(), ids.end());
  Analysed out;
  // With no session, a failure is recorded and an empty Analysed is returned, so find_unit on it
  // gives null and the callers' asserts stop the test.
  if (ids.empty()) {
    ADD_FAILURE() << "no session recorded";
    return out;
  }
  auto record = util::read_json_file(store / "sessions" / (ids.back() + ".json"));
  EXPECT_TRUE(record && record->is_object());
  if (!record || !record->is_object()) return out;
  out.record = record->as_object();
  // The record only points to the events; without `events_dir` nothing more can be loaded, so the
  // graph and model stay empty.
  const auto* events_dir = out.record["events_dir"].if_string();
  EXPECT_TRUE(events_dir);
  if (!events_dir) return out;
  // Occurrences of the workspace path are redacted to `$WORKSPACE` while the events load.
  util::RedactionRules rules = {{ws.string(), "$WORKSPACE"}};
  out.events = analyze::load_compile_events(std::string(*events_dir), false, rules);
  // The session's wall window is its start plus its duration, and a missing field counts as zero:
  // a record with start 5000 and no duration gives the window 5000 to 5000.
  std::uint64_t start = util::json_u64_field(out.record, "started_wall_ns").value_or(0);
  std::uint64_t end = start + util::json_u64_field(out.record, "duration_ns").value_or(0);
  out.graph = analyze::build_units(out.events.units, start, end, {});
  out.model = analyze::dependency_model(out.graph.units, out.graph.edges);
  return out;
}

// Returns the first unit in graph order that matches both package and kind, or null if none does.
const store::Unit* find_unit(const analyze::UnitGraph& graph, const std::string& package, const std::string& kind) {
  for (const auto& unit : graph.units)
    if (unit.package == package && unit.kind == kind) return &unit;
  return nullptr;
}

// Gives a unit's index from its address, so it holds only for pointers into `graph.units`, such as
// those find_unit returns; edges are indexed by the same positions.
std::size_t index_of(const analyze::UnitGraph& graph, const store::Unit* unit) {
  return static_cast<std::size_t>(unit - graph.units.data());
}

bool has_edge(const analyze::UnitGraph& graph, const store::Unit* from, const store::Unit* to,
              const std::string& basis) {
  // `graph.edges[i]` lists what unit i depends on, each edge with the basis it was found on, so
  // the search runs from `from` toward `to`.
  if (!from || !to) return false;
  for (const auto& edge : graph.edges[index_of(graph, from)])
    if (edge.dependency == index_of(graph, to) && edge.basis == basis) return true;
  return false;
}

// Cargo's own record of the units it ran, from the report `--timings` writes.
boost::json::array cargo_timing_units(const fs::path& report) {
  // Cargo's HTML report embeds its units as an array literal after `const UNIT_DATA = `; this cuts
  // that literal out and parses it as JSON.
  auto html = platform::read_file(report);
  if (!html) return {};
  std::size_t start = html->find("const UNIT_DATA = ");
  if (start == std::string::npos) return {};
  start = html->find('[', start);
  // The array ends at the first `]` that opens a line, and the length end + 2 - start keeps the
  // text up to that `]`: with `[` at 100 and the newline at 180, that is 82 characters, 100
  // through 181.
  std::size_t end = html->find("\n];", start);
  if (end == std::string::npos) return {};
  auto parsed = util::parse_json(html->substr(start, end + 2 - start));
  // A missing marker or unparsable text gives an empty array, which the caller asserts against.
  return parsed && parsed->is_array() ? parsed->as_array() : boost::json::array{};
}

// Returns the first file named `name`, searching the roots in the order given; an error on a root
// ends that root's walk through the error code instead of throwing.
std::optional<fs::path> find_file(const std::vector<fs::path>& roots, const std::string& name) {
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

// `--all-targets` adds app's test unit, and `--timings` has Cargo write its own report, which the
// end of the test compares with the recorded units.
TEST(Analysis, ARealBuildBecomesUnitsEdgesRolesAndACriticalPath) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, analysis_workspace(analysis_registry_crates(h->home.path())));
  auto build = h->zelko({"build", "--all-targets", "--timings"});
  ASSERT_EQ(build.code, 0) << build.err;

  Analysed a = analyse_latest(*h, h->ws);
  const auto& g = a.graph;
  // Every compile the wrapper saw became a unit, and the rustc runs themselves were observed.
  EXPECT_EQ(a.events.non_unit_compiles, 0u);
  EXPECT_TRUE(a.events.observed_rustc);

  auto macros = find_unit(g, "macros", "proc-macro");
  auto paste = find_unit(g, "paste", "proc-macro");
  auto core = find_unit(g, "core", "lib");
  auto core_script = find_unit(g, "core", "build-script");
  auto core_run = find_unit(g, "core", "build-script-run");
  auto typenum = find_unit(g, "typenum", "lib");
  auto typenum_run = find_unit(g, "typenum", "build-script-run");
  auto app = find_unit(g, "app", "bin");
  auto app_test = find_unit(g, "app", "test");
  for (auto* unit : {macros, paste, core, core_script, core_run, typenum, typenum_run, app, app_test})
    ASSERT_TRUE(unit);

  // Proc-macros and build scripts, both the compiled script and its run, serve the host; the
  // libraries, the binary and its test are target units.
  std::vector<std::pair<const store::Unit*, std::string>> roles = {
      {macros, "host"}, {paste, "host"},     {core_script, "host"}, {core_run, "host"},
      {core, "target"}, {typenum, "target"}, {app, "target"},       {app_test, "target"}};
  for (const auto& [unit, role] : roles) EXPECT_EQ(unit->role, role) << unit->id;

  EXPECT_EQ(typenum->source, "registry");
  EXPECT_EQ(core->source, "path");
  EXPECT_EQ(app->mode, "build");
  EXPECT_TRUE(app->links);
  EXPECT_EQ(app_test->mode, "test");
  EXPECT_EQ(core->freshness, "compiled");
  EXPECT_EQ(core_run->freshness, "ran");
  EXPECT_EQ(core->fingerprint.target, "host");
  EXPECT_EQ(core->exact_id.size(), 32u);

  // Edges between crates are observed; the two inferred ones link a library to its build script's
  // run and the run to the compiled script.
  EXPECT_TRUE(has_edge(g, app, core, "observed"));
  EXPECT_TRUE(has_edge(g, app, macros, "observed"));
  EXPECT_TRUE(has_edge(g, core, typenum, "observed"));
  EXPECT_TRUE(has_edge(g, core, core_run, "inferred"));
  EXPECT_TRUE(has_edge(g, core_run, core_script, "inferred"));
  EXPECT_EQ(g.unmapped_externs, 0u);

  // The build-script records: both scripts ran in this session, and core's
  // printed its directive.
  std::map<std::string, boost::json::object> scripts;
  // The records are keyed by package, so a second record for the same package would replace the
  // first.
  for (const auto& record : g.build_scripts) scripts[std::string(record.at("package").as_string())] = record;
  ASSERT_TRUE(scripts.contains("core"));
  ASSERT_TRUE(scripts.contains("typenum"));
  EXPECT_EQ(scripts["core"].at("ran_in_session"), true);
  EXPECT_EQ(scripts["core"].at("rerun_if_changed"), 1);
  EXPECT_EQ(scripts["core"].at("unit_id"), boost::json::value(core_run->id));
  // typenum's build script writes into OUT_DIR, so its generated output has a nonzero size.
  EXPECT_GT(scripts["typenum"].at("generated_output_bytes").to_number<std::uint64_t>(), 0u);

  // The model bounds the build: no longer than the session itself.
  ASSERT_FALSE(a.model.critical_path.empty());
  auto wall = util::json_u64_field(a.record, "duration_ns");
  ASSERT_TRUE(wall);
  EXPECT_GT(a.model.path_length_ns, 0u);
  EXPECT_LE(a.model.path_length_ns, *wall);
  // The path's first step rests on an observed edge, and its last unit is a target unit.
  EXPECT_EQ(a.model.critical_path.front().basis, "observed");
  EXPECT_EQ(g.units[a.model.critical_path.back().unit].role, "target");

  // Cargo's own timings of the same session: the units it compiled are the
  // units the wrapper saw, each taking about as long.
  auto report = find_file({h->ws / "target", h->managed_dir()}, "cargo-timing.html");
  // The report may be under the workspace's target or the directory the home manages, so both are
  // searched.
  ASSERT_TRUE(report) << "cargo --timings wrote no report";
  auto cargo_units = cargo_timing_units(*report);
  ASSERT_FALSE(cargo_units.empty());
  // Multisets are used because one package@version can stand for several compiled units, such as
  // app's bin and its test.
  std::multiset<std::string> ours, theirs;
  for (const auto& unit : g.units)
    if (unit.freshness == "compiled") ours.insert(unit.package + "@" + unit.version);
  std::size_t run_units = 0;
  for (const auto& unit : g.units) run_units += unit.kind == "build-script-run";
  std::size_t cargo_runs = 0;
  for (const auto& entry : cargo_units) {
    std::string key = util::json_str_field(entry, "name") + "@" + util::json_str_field(entry, "version");
    // Cargo lists build-script runs as `run-custom-build`. They are counted against the run units
    // instead of compared by key, since `ours` holds only units whose freshness is `compiled`.
    if (util::json_str_field(entry, "mode") == "run-custom-build") {
      ++cargo_runs;
      continue;
    }
    theirs.insert(key);
    // Cargo writes seconds with two decimals: tolerance ±15 % or ±50 ms.
    double cargo_ns = entry.at("duration").to_number<double>() * 1e9;
    // An entry matches when any compiled unit of the same package@version is within tolerance.
    // Cargo's 0.10 s against our 140 ms differs by 40 ms and passes. 2.00 s against 2.35 s differs
    // by 350 ms, which is over 50 ms but within 300 ms, and also passes.
    bool close = false;
    for (const auto& unit : g.units) {
      if (unit.package + "@" + unit.version != key || unit.freshness != "compiled" || !unit.duration_ns) continue;
      double ours_ns = static_cast<double>(*unit.duration_ns);
      double diff = std::abs(ours_ns - cargo_ns);
      close = close || diff <= 50e6 || diff <= 0.15 * cargo_ns;
    }
    // The sanitizer build's wrapper is slow around the compiler itself,
    // which Cargo counts and the wrapper does not.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(close) << key << " " << util::json_str_field(entry, "target") << " took " << cargo_ns
                       << " ns by Cargo's count";
#else
    (void)close;
#endif
  }
  // Both sides must have the same compiled units, counted with multiplicity, and as many script
  // runs as Cargo ran.
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(run_units, cargo_runs);
}

// Build scripts recorded in the layout of stable Cargo and in the one the
// nightly's -Zbuild-dir-new-layout gives: the run is found from the output
// directory alone and becomes a run unit between the script and its user.
TEST(Analysis, BuildScriptRunsInBothOfCargosLayouts) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  auto stable = rustup_stable();
  // A nightly is looked for beside the stable toolchain: the stable directory's name past its
  // first seven characters, with `nightly-` put in front.
  fs::path nightly = stable->parent_path() / ("nightly-" + stable->filename().string().substr(7));
  struct Layout {
    const char* name;
    std::vector<std::string> args;
    bool new_layout;
  };
  std::vector<Layout> layouts = {{"stable", {"build"}, false}};
  // The new layout is checked only when that nightly has a cargo binary; it is linked as
  // `nightlysys`, so that `+nightlysys` selects it.
  if (fs::is_regular_file(nightly / "bin/cargo")) {
    EXPECT_EQ(h->zelko({"toolchain", "link", "nightlysys", nightly.string()}).code, 0);
    layouts.push_back({"nightly new layout", {"+nightlysys", "build", "-Zbuild-dir-new-layout"}, true});
  } else {
    std::cerr << "no nightly toolchain: the new layout is not checked\n";
  }

  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout builds in its own workspace next to the home's, so each layout's session lands
    // in its own store.
    fs::path ws = h->ws.parent_path() / (std::string("ws-") + (layout.new_layout ? "new" : "stable"));
    write_files(ws, {{"Cargo.toml", lib_manifest("gen")},
                     {"build.rs",
                      "fn main() {\n"
                      "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
                      "    std::fs::write(format!(\"{}/gen.rs\", out), \"pub fn g() {}\").unwrap();\n"
                      "    println!(\"cargo:rerun-if-changed=build.rs\");\n"
                      "    println!(\"cargo::rerun-if-env-changed=GEN_MODE\");\n"
                      "    println!(\"cargo:rustc-link-lib=m\");\n}\n"},
                     {"src/lib.rs", "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\n"}});
    // Running from the layout's workspace records the session under that workspace's store, which
    // analyse_latest then reads.
    auto build = h->zelko(layout.args, ws);
    ASSERT_EQ(build.code, 0) << build.err;

    Analysed a = analyse_latest(*h, ws);
    auto lib = find_unit(a.graph, "gen", "lib");
    auto script = find_unit(a.graph, "gen", "build-script");
    auto run_unit = find_unit(a.graph, "gen", "build-script-run");
    ASSERT_TRUE(lib && script && run_unit);
    EXPECT_TRUE(has_edge(a.graph, lib, run_unit, "inferred"));
    EXPECT_TRUE(has_edge(a.graph, run_unit, script, "inferred"));
    // Only the new layout names the run's output directory `run`. Comparing with new_layout checks
    // this both ways.
    EXPECT_EQ(fs::path(run_unit->out_dir).filename() == "run", layout.new_layout) << run_unit->out_dir;
    ASSERT_EQ(a.graph.build_scripts.size(), 1u);
    const auto& record = a.graph.build_scripts[0];
    EXPECT_EQ(record.at("ran_in_session"), true);
    EXPECT_EQ(record.at("rerun_if_changed"), 1);
    // The `cargo::` spelling of the directive is collected as well as the `cargo:` one.
    EXPECT_EQ(record.at("rerun_if_env_changed"), boost::json::parse(R"(["GEN_MODE"])"));
    // The single `rustc-link-lib` line is the only link directive counted.
    EXPECT_EQ(record.at("link_directives"), 1);
    // A script quicker than the file system's clock tick has no measurable
    // duration; any it has lies within the session.
    const auto& duration = record.at("duration_ns");
    auto wall = util::json_u64_field(a.record, "duration_ns").value_or(0);
    EXPECT_TRUE(duration.is_null() || duration.to_number<std::uint64_t>() <= wall) << duration;
    EXPECT_LE(a.model.path_length_ns, wall);
  }
}

}  // namespace
