// Rebuild reasons: each rebuilt unit against its variants in the unit index,
// the recorded clean, the build scripts that ran and its rebuilt dependencies.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "waste/rebuilds.hpp"
#include "waste/unit_index.hpp"

namespace {

namespace json = boost::json;

store::Unit unit(std::string package, std::string freshness = "compiled", std::uint64_t cost = 10) {
  store::Unit u;
  u.id = package + "-id";
  u.stem = "lib" + package + "-0123456789abcdef";
  u.package = std::move(package);
  u.version = "1.0.0";
  u.crate_name = u.package;
  u.kind = "lib";
  u.mode = "build";
  u.freshness = std::move(freshness);
  u.duration_ns = cost;
  u.out_dir = "/b/deps";
  u.fingerprint = {"rustc", "x86_64", "prof", "feat", "flags", "env", "src", "gen", "deps"};
  u.exact_id = "exact";
  u.logical_key = u.package + "-key";
  u.features = {"std"};
  u.codegen = {{"debuginfo", "2"}, {"opt-level", "0"}};
  u.local_inputs["src/lib.rs"] = {"src/lib.rs", "sha:1", 100};
  return u;
}

// An index whose entry for `u` is `u` itself as an earlier run wrote it.
json::value index_with(const store::Unit& u, const std::function<void(json::object&)>& edit = {},
                       std::uint64_t wall = 50) {
  json::value index = store::serialize(waste::empty_unit_index());
  auto entry = store::serialize_unit_entry(store::unit_entry_of(u, "r0", wall));
  if (edit) edit(entry);
  index.at("units").as_object()[u.logical_key] = json::array{entry};
  return index;
}

json::object only_row(const json::object& section) { return section.at("units").as_array().at(0).as_object(); }

json::array texts(std::initializer_list<const char*> list) {
  json::array out;
  for (const char* text : list) out.emplace_back(text);
  return out;
}

struct Expect {
  const char* reason;
  const char* confidence;
  std::string detail;
  json::array differing;
};

void expect_row(const json::object& row, const Expect& e, const std::string& name) {
  EXPECT_EQ(row.at("reason"), e.reason) << name;
  EXPECT_EQ(row.at("confidence"), e.confidence) << name;
  EXPECT_EQ(row.at("detail"), json::value(e.detail)) << name;
  EXPECT_EQ(row.at("differing"), e.differing) << name;
}

TEST(Rebuilds, IdenticalEarlierBuildTestsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;  // the earlier entry
    std::optional<std::uint64_t> clean;       // last_clean_wall_ns
    bool script_ran;
    bool dependency_rebuilt;
    Expect expect;
  };
  auto retime = [](json::object& e) { e["inputs"] = json::object{{"src/lib.rs", json::array{"sha:1", 99}}}; };
  const Case cases[] = {
      {"other directory beats a clean",
       [](json::object& e) { e["out_dir"] = "/elsewhere"; },
       100,
       true,
       true,
       {"cache-miss",
        "high",
        "an identical unit was built before in /elsewhere; its artifact is not shared with this build directory",
        {}}},
      {"out_dir not a text reads as empty",
       [](json::object& e) { e["out_dir"] = 3; },
       {},
       false,
       false,
       {"cache-miss",
        "high",
        "an identical unit was built before in ; its artifact is not shared with this build directory",
        {}}},
      {"clean after the build",
       {},
       51,
       false,
       false,
       {"cache-miss", "high", "the artifact was removed by `cargo clean` after it was last built", {}}},
      {"clean at the build's own start is no clean since",
       {},
       50,
       false,
       false,
       {"unknown", "low", "the fingerprint visible to Zelkorin is unchanged", {}}},
      {"build time unknown and a clean recorded",
       [](json::object& e) { e["wall_ns"] = -1; },
       1,
       false,
       false,
       {"cache-miss", "high", "the artifact was removed by `cargo clean` after it was last built", {}}},
      {"build time unknown and clean at 0",
       [](json::object& e) { e.erase("wall_ns"); },
       0,
       false,
       false,
       {"unknown", "low", "the fingerprint visible to Zelkorin is unchanged", {}}},
      {"script ran beats a rebuilt dependency",
       {},
       {},
       true,
       true,
       {"build-script-input", "medium", "the package's build script ran again in this session", {}}},
      {"rebuilt dependency", {}, {}, false, true, {"dependency", "high", "rebuilt because d0 was rebuilt", {}}},
      {"only the modification time moved",
       retime,
       {},
       false,
       false,
       {"source", "high", "timestamp-only change (content identical): src/lib.rs", texts({"source"})}},
      {"a time that is no unsigned integer counts as moved",
       [](json::object& e) {
         e["inputs"] = json::object{{"src/lib.rs", json::array{"sha:1"}}};
       },
       {},
       false,
       false,
       {"source", "high", "timestamp-only change (content identical): src/lib.rs", texts({"source"})}},
  };
  for (const auto& c : cases) {
    auto u = unit("p");
    auto index = index_with(u, c.edit);
    if (c.clean) index.as_object()["last_clean_wall_ns"] = *c.clean;
    std::vector<store::Unit> units{unit("d0"), u};
    units[0].freshness = c.dependency_rebuilt ? "compiled" : "fresh";
    std::vector<json::object> scripts;
    if (c.script_ran) scripts.push_back({{"package", "p"}, {"version", "1.0.0"}, {"ran_in_session", true}});
    auto section = store::serialize(waste::rebuilds_section(units, {{}, {0}}, store::parse_unit_index(index), scripts));
    const auto& rows = section.at("units").as_array();
    const auto& row = rows.at(rows.size() - 1).as_object();
    ASSERT_EQ(row.at("package"), "p") << c.name;
    expect_row(row, c.expect, c.name);
  }
}

TEST(Rebuilds, ChangedComponentNamesTheReason) {
  struct Case {
    const char* name;
    std::function<void(store::Unit&)> change;  // the current unit
    bool script_ran;
    Expect expect;
  };
  const Case cases[] = {
      {"source edit",
       [](store::Unit& u) {
         u.fingerprint.source = "src2";
         u.local_inputs["src/lib.rs"].identity = "sha:2";
         u.local_inputs["src/new.rs"] = {"src/new.rs", "sha:3", 1};
       },
       false,
       {"source", "high", "changed: src/lib.rs (modified), src/new.rs (added)", texts({"source"})}},
      {"profile",
       [](store::Unit& u) {
         u.fingerprint.profile = "p2";
         u.codegen = {{"opt-level", "3"}};
       },
       false,
       {"profile", "high", "profile settings [debuginfo=2 opt-level=0] -> [opt-level=3]", texts({"profile"})}},
      {"compiler first of several",
       [](store::Unit& u) {
         u.fingerprint.compiler = "other";
         u.fingerprint.rustflags = "other";
       },
       false,
       {"compiler", "high", "the compiler binary or selected toolchain changed", texts({"compiler", "rustflags"})}},
      {"features",
       [](store::Unit& u) {
         u.fingerprint.features = "f2";
         u.features = {"std", "x"};
       },
       false,
       {"feature-set", "high", "features [std] -> [std, x]", texts({"feature-set"})}},
      {"dependency artifacts",
       [](store::Unit& u) { u.fingerprint.dependencies = "d2"; },
       false,
       {"dependency", "high", "the set of dependency artifacts this unit links against changed",
        texts({"dependency"})}},
      {"dependency after the script ran",
       [](store::Unit& u) { u.fingerprint.dependencies = "d2"; },
       true,
       {"build-script-input", "medium", "the package's build script ran again and its outputs feed this unit",
        texts({"dependency"})}},
      {"generated input after the script ran",
       [](store::Unit& u) { u.fingerprint.generated = "g2"; },
       true,
       {"build-script-input", "medium", "the package's build script ran again and its outputs feed this unit",
        texts({"generated-input"})}},
      {"generated input alone",
       [](store::Unit& u) { u.fingerprint.generated = "g2"; },
       false,
       {"generated-input", "high", "generated-input changed since run r0", texts({"generated-input"})}},
      {"rustflags",
       [](store::Unit& u) { u.fingerprint.rustflags = "-C x"; },
       false,
       {"rustflags", "high", "rustflags changed since run r0", texts({"rustflags"})}},
      {"environment",
       [](store::Unit& u) { u.fingerprint.environment = "e2"; },
       false,
       {"environment", "high", "environment changed since run r0", texts({"environment"})}},
      {"target",
       [](store::Unit& u) { u.fingerprint.target = "aarch64"; },
       false,
       {"target", "high", "target changed since run r0", texts({"target"})}},
      {"identity alone",
       [](store::Unit&) {},
       false,
       {"unknown", "low", "the unit identity changed without a visible component difference", {}}},
  };
  for (const auto& c : cases) {
    auto before = unit("p");
    auto now = unit("p");
    now.exact_id = "changed";
    c.change(now);
    std::vector<json::object> scripts;
    if (c.script_ran) scripts.push_back({{"package", "p"}, {"version", "1.0.0"}, {"ran_in_session", true}});
    auto row = only_row(
        store::serialize(waste::rebuilds_section({now}, {}, store::parse_unit_index(index_with(before)), scripts)));
    expect_row(row, c.expect, c.name);
    EXPECT_EQ(row.at("evidence").as_array().size(), 1u) << c.name;
  }
}

TEST(Rebuilds, ClosestEarlierVariantIsCompared) {
  auto now = unit("p");
  now.exact_id = "now";
  now.fingerprint.rustflags = "new";
  auto two_off = store::serialize_unit_entry(store::unit_entry_of(unit("p"), "older", 1));
  two_off["fingerprint"].as_object()["target"] = "t";
  auto one_off = store::serialize_unit_entry(store::unit_entry_of(unit("p"), "newer", 2));
  auto one_off_older = store::serialize_unit_entry(store::unit_entry_of(unit("p"), "oldest", 0));
  json::value index = store::serialize(waste::empty_unit_index());
  auto& units = index.at("units").as_object();
  units["p-key"] = json::array{two_off, one_off, one_off_older};
  auto row = only_row(store::serialize(waste::rebuilds_section({now}, {}, store::parse_unit_index(index), {})));
  EXPECT_EQ(row.at("detail"), "rustflags changed since run newer");
  EXPECT_EQ(row.at("evidence"), texts({"fingerprint components that differ from run newer: rustflags"}));

  // Entries of any other shape differ in every component and never crash.
  units["p-key"] = json::array{1, json::object{{"fingerprint", "x"}, {"run", 4}, {"inputs", json::array{}}}};
  row = only_row(store::serialize(waste::rebuilds_section({now}, {}, store::parse_unit_index(index), {})));
  EXPECT_EQ(row.at("reason"), "compiler");
  EXPECT_EQ(row.at("differing").as_array().size(), 9u);
  EXPECT_EQ(row.at("evidence").at(0),
            "fingerprint components that differ from run : compiler, target, profile, feature-set, rustflags, "
            "environment, source, generated-input, dependency");
}

TEST(Rebuilds, ListsAreCutAfterTheirLimit) {
  EXPECT_EQ(waste::join_limited({"a", "b", "c", "d", "e"}, 4), "a, b, c, d, ... (+1)");
  EXPECT_EQ(waste::join_limited({"a", "b", "c", "d"}, 4), "a, b, c, d");
  EXPECT_EQ(waste::join_limited({}, 4), "");

  auto before = unit("p");
  auto now = unit("p");
  now.exact_id = "changed";
  now.fingerprint.source = "other";
  now.local_inputs.clear();
  for (char c = 'a'; c <= 'e'; ++c) now.local_inputs[std::string(1, c)] = {std::string(1, c), "sha", 0};
  // Four added, one modified, the old one removed: six changes.
  now.local_inputs["src/lib.rs"] = {"src/lib.rs", "sha:other", 100};
  before.local_inputs["gone.rs"] = {"gone.rs", "sha", 0};
  auto row =
      only_row(store::serialize(waste::rebuilds_section({now}, {}, store::parse_unit_index(index_with(before)), {})));
  EXPECT_EQ(row.at("detail"), "changed: a (added), b (added), c (added), d (added), e (added), ... (+2)");
  auto changes = waste::compare_unit_inputs(now.local_inputs, store::unit_entry_of(before, "r", 0).inputs);
  EXPECT_EQ(changes.changes.back(), "gone.rs (removed)");
  EXPECT_EQ(changes.changes.at(5), "src/lib.rs (modified)");
}

TEST(Rebuilds, SummaryAndRowOrder) {
  // Three index entries; one rebuilt known unit (restored), one failed new
  // unit, a fresh unit and a build-script run that get no row.
  auto known = unit("known", "restored", 5);
  auto index = index_with(known);
  auto& units = index.at("units").as_object();
  units["a"] = json::array{json::object{}, json::object{}};
  known.out_dir = "/other";
  std::vector<store::Unit> run{unit("cheap", "compiled", 5), known, unit("failed", "failed", 7), unit("fresh", "fresh"),
                               unit("script", "compiled", 100)};
  run[4].kind = "build-script-run";
  run[0].duration_ns.reset();
  run[0].duration_ns = 5;
  auto section = store::serialize(waste::rebuilds_section(run, {}, store::parse_unit_index(index), {}));
  std::vector<std::string> order;
  for (const auto& row : section.at("units").as_array()) order.emplace_back(row.at("package").as_string());
  // Costliest first, equal costs in run order.
  EXPECT_EQ(order, (std::vector<std::string>{"failed", "cheap", "known"}));
  EXPECT_EQ(json::serialize(section.at("summary")),
            R"({"units_compiled":3,"previously_known":1,"known_units_in_index":3,"invalidated_ratio":3.33E-1,)"
            R"("rebuild_time_of_known_units_ns":5,"by_reason":{"cache-miss":{"units":1,"time_ns":5},)"
            R"("new":{"units":2,"time_ns":12}}})");
  const auto& row = section.at("units").at(0).as_object();
  std::vector<std::string> members;
  for (const auto& member : row) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"unit_id", "logical_key", "package", "version", "kind", "mode", "reason",
                                               "detail", "differing", "evidence", "confidence", "cost_ns"}));
  EXPECT_EQ(row.at("evidence"), texts({"no earlier fingerprint in the unit index"}));

  auto none = store::serialize(waste::rebuilds_section({unit("fresh", "fresh")}, {}, waste::empty_unit_index(), {}));
  EXPECT_EQ(json::serialize(none),
            R"({"summary":{"units_compiled":0,"previously_known":0,"known_units_in_index":0,"invalidated_ratio":null,)"
            R"("rebuild_time_of_known_units_ns":0,"by_reason":{}},"units":[]})");

  json::array rows{
      {{"cost_ns", "x"}, {"id", 0}}, {{"cost_ns", 3}, {"id", 1}}, {{"id", 2}}, {{"cost_ns", 3}, {"id", 3}}};
  waste::sort_by_cost(rows);
  EXPECT_EQ(json::serialize(rows), R"([{"cost_ns":3,"id":1},{"cost_ns":3,"id":3},{"cost_ns":"x","id":0},{"id":2}])");
}

TEST(Rebuilds, DamagedIndexAndRecordsNeverCrash) {
  auto u = unit("p");
  const json::value indexes[] = {
      nullptr,
      json::array{},
      {{"units", 3}},
      {{"units", {{"p-key", 3}}}, {"last_clean_wall_ns", "x"}},
      {{"units",
        {{"p-key",
          json::array{nullptr, "s",
                      json::object{{"exact_id", "exact"}, {"out_dir", "/b/deps"}, {"inputs", 4}, {"wall_ns", 1.5}}}}}},
       {"last_clean_wall_ns", 2}},
  };
  const std::vector<json::object> scripts = {
      {{"package", 1}, {"version", "1.0.0"}, {"ran_in_session", true}},
      {{"package", "p"}, {"version", "1.0.0"}, {"ran_in_session", "yes"}},
  };
  for (const auto& index : indexes) {
    auto section =
        store::serialize(waste::rebuilds_section({u, unit("q")}, {{5, 1}}, store::parse_unit_index(index), scripts));
    EXPECT_EQ(section.at("units").as_array().size(), 2u) << json::serialize(index);
  }
  // The last index holds an identical entry with a wall time that is no
  // integer while a clean is recorded.
  auto row = only_row(store::serialize(waste::rebuilds_section({u}, {}, store::parse_unit_index(indexes[4]), scripts)));
  EXPECT_EQ(row.at("detail"), "the artifact was removed by `cargo clean` after it was last built");
}

}  // namespace
