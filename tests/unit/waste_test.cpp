// The unit index: which files load, what a save writes, and how a run is
// merged into the history.

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "waste/unit_index.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Only a nonexistent file yields the empty index. Any unreadable or unsupported content produces
// the same error message naming the file, rather than being silently replaced.
TEST(UnitIndex, OnlyAMissingFileStartsAfresh) {
  TempDir dir;
  auto missing = waste::load_unit_index(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, waste::empty_unit_index());

  // The message must match exactly, including the full path of units.json.
  const std::string bad_message = "the unit index " + (dir / "units.json").string() +
                                  " is unreadable or of an unknown version; remove it to rebuild it from future runs";
  struct Case {
    const char* text;
    bool loads;
  };
  // Version 1 may be written as 1.0. A non-numeric last_clean_wall_ns does not reject the file,
  // but a wrong type for units, rebuild_log or build_scripts does, as do trailing text, an empty
  // file and a non-object top level.
  const Case cases[] = {
      {R"({"version":1,"units":{}})", true},
      {R"({"version":1.0,"units":{"k":[]},"rebuild_log":{"k":[]},"build_scripts":{},"last_clean_wall_ns":"x"})", true},
      {R"({"version":2,"units":{}})", false},
      {R"({"units":{}})", false},
      {R"({"version":1,"units":[]})", false},
      {R"({"version":1,"units":{"k":{}}})", false},
      {R"({"version":1,"units":{},"rebuild_log":[]})", false},
      {R"({"version":1,"units":{},"rebuild_log":null})", false},
      {R"({"version":1,"units":{},"rebuild_log":{"k":3}})", false},
      {R"({"version":1,"units":{},"build_scripts":"x"})", false},
      {R"({"version":1,"units":{}} trailing)", false},
      {"", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so every load sees only that case's text.
    std::ofstream(dir / "units.json") << c.text;
    auto loaded = waste::load_unit_index(dir / "units.json");
    EXPECT_EQ(loaded.has_value(), c.loads) << c.text;
    if (!loaded) {
      EXPECT_EQ(loaded.error().message, bad_message);
    }
  }
  // A file that exists but cannot be read is no missing file.
  fs::remove(dir / "units.json");
  // A directory where the file should be exists but cannot be read, so it must fail instead of
  // starting afresh.
  fs::create_directory(dir / "units.json");
  EXPECT_FALSE(waste::load_unit_index(dir / "units.json"));
}

TEST(UnitIndex, SaveWritesCompactJsonThatLoadsBack) {
  TempDir dir;
  // The save creates the missing index directory before writing.
  ASSERT_TRUE(waste::save_unit_index(waste::empty_unit_index(), dir / "index/units.json"));
  EXPECT_EQ(platform::read_file(dir / "index/units.json").value_or(""),
            R"({"version":1,"last_clean_wall_ns":null,"units":{},"rebuild_log":{},"build_scripts":{}})");
  EXPECT_EQ(*waste::load_unit_index(dir / "index/units.json"), waste::empty_unit_index());
}

// Inputs are inserted b before a so the serialized entry can show they come out sorted by path.
store::Unit unit(std::string key, std::string stem, std::string freshness = "compiled", std::string kind = "lib") {
  store::Unit u;
  u.logical_key = std::move(key);
  u.stem = std::move(stem);
  u.freshness = std::move(freshness);
  u.kind = std::move(kind);
  u.package = "p";
  u.duration_ns = 7;
  u.local_inputs["src/b.rs"] = {"src/b.rs", "size:3", 9};
  u.local_inputs["src/a.rs"] = {"src/a.rs", "sha256:ab", 0};
  u.codegen = {{"opt-level", "0"}, {"debuginfo", "2"}};
  return u;
}

// Returns the stems stored under a key in their stored order. An absent key gives an empty list,
// and a missing stem becomes "".
std::vector<std::string> stems(const store::UnitIndex& index, const std::string& key) {
  std::vector<std::string> out;
  if (const auto* entries = waste::unit_entries(index, key))
    for (const auto& entry : *entries) out.emplace_back(entry.stem.value_or(""));
  return out;
}

// Builds a rebuilds section whose rows carry only a logical key, a reason and package "p".
store::RebuildsSection rebuilds(std::initializer_list<std::pair<const char*, const char*>> rows) {
  json::array units;
  for (const auto& [key, reason] : rows) units.push_back({{"logical_key", key}, {"reason", reason}, {"package", "p"}});
  return store::parse_rebuilds_section(json::value{{"units", units}});
}

TEST(UnitIndex, MergeKeepsEightVariantsPerKeyNewestFirst) {
  store::UnitIndex index = waste::empty_unit_index();
  // Nine runs under one key, s0 to s8, each recorded at wall time 10.
  for (int i = 0; i < 9; ++i)
    waste::record_run_in_index(index, {unit("k", "s" + std::to_string(i))}, {},
                               {"r" + std::to_string(i), 10, "", true});
  // Only eight entries are kept and the oldest, s0, is dropped.
  EXPECT_EQ(stems(index, "k"), (std::vector<std::string>{"s8", "s7", "s6", "s5", "s4", "s3", "s2", "s1"}));
  // The same stem again replaces its entry and moves it to the front.
  waste::record_run_in_index(index, {unit("k", "s4", "restored")}, {}, {"r9", 20, "", true});
  EXPECT_EQ(stems(index, "k"), (std::vector<std::string>{"s4", "s8", "s7", "s6", "s5", "s3", "s2", "s1"}));

  const auto entry = store::serialize_unit_entry(waste::unit_entries(index, "k")->at(0));
  std::vector<std::string> members;
  for (const auto& member : entry) members.emplace_back(member.key());
  // The serialized member order is fixed, which keeps saved files stable.
  EXPECT_EQ(members,
            (std::vector<std::string>{"exact_id",     "portable_id", "stem",        "out_dir",     "run",     "wall_ns",
                                      "last_used_ns", "dur_ns",      "bytes",       "package",     "version", "source",
                                      "manifest_dir", "crate_name",  "kind",        "mode",        "role",    "target",
                                      "features",     "codegen",     "incremental", "fingerprint", "inputs"}));
  EXPECT_EQ(json::serialize(entry.at("inputs")), R"({"src/a.rs":["sha256:ab",0],"src/b.rs":["size:3",9]})");
  EXPECT_EQ(json::serialize(entry.at("codegen")), R"({"debuginfo":"2","opt-level":"0"})");
  EXPECT_EQ(entry.at("run"), "r9");
  // The replaced entry takes the new run's id and wall time.
  EXPECT_EQ(entry.at("wall_ns"), 20);
}

TEST(UnitIndex, MergeOfFreshFailedAndBuildScriptRunUnits) {
  store::UnitIndex index = waste::empty_unit_index();
  waste::record_run_in_index(index, {unit("k1", "shared"), unit("k2", "other")}, {}, {"r1", 10, "", true});
  // A partial entry and an element that is no object, as a hand-edited index may hold.
  index.units["k3"] = {store::parse_unit_entry({{"stem", "shared"}, {"last_used_ns", 1}}), store::UnitEntry{}};
  waste::record_run_in_index(index,
                             {unit("k1", "shared", "fresh"), unit("k4", "broken", "failed"),
                              unit("k5", "run", "compiled", "build-script-run")},
                             rebuilds({{"k4", "flags changed"}, {"k6", "new"}}), {"r2", 50, "", true});
  // A fresh unit marks every entry with its stem as used, under any key.
  EXPECT_EQ(waste::unit_entries(index, "k1")->at(0).last_used_ns, 50u);
  EXPECT_EQ(waste::unit_entries(index, "k3")->at(0).last_used_ns, 50u);
  // k2 was not seen in the second run and keeps its time of 10.
  EXPECT_EQ(waste::unit_entries(index, "k2")->at(0).last_used_ns, 10u);
  // Failed and build-script-run units are not written; the failed unit's
  // rebuild row is, a new unit's is not.
  EXPECT_FALSE(waste::unit_entries(index, "k4"));
  EXPECT_FALSE(waste::unit_entries(index, "k5"));
  // The row takes the run id and the package, while cost and kind stay null.
  EXPECT_EQ(json::serialize(store::serialize(index).at("rebuild_log")),
            R"({"k4":[{"run":"r2","reason":"flags changed","cost_ns":null,"unit":"p","kind":null}]})");
  EXPECT_TRUE(waste::index_has_run(index, "r2"));
  EXPECT_TRUE(waste::index_has_run(index, "r1"));
  EXPECT_FALSE(waste::index_has_run(index, "r3"));

  // Twelve more runs add a k4 row each without recording any unit.
  for (int i = 0; i < 12; ++i)
    waste::record_run_in_index(index, {}, rebuilds({{"k4", "env"}}), {"x" + std::to_string(i), 60, "", true});
  const auto& log = *index.rebuild_log.find("k4");
  // The log is capped at twelve rows. r2's row is dropped and the remaining rows stay oldest
  // first, the reverse of the unit list's order.
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log.front().run, "x0");
  EXPECT_EQ(log.back().run, "x11");
}

TEST(UnitIndex, CleanTimeAndUsageMaps) {
  store::UnitIndex index = waste::empty_unit_index();
  // A clean whose final flag is false leaves last_clean_wall_ns unset. Only the flagged clean at
  // 200 records it, and the later build does not move it.
  waste::record_run_in_index(index, {}, {}, {"c1", 100, "clean", false});
  EXPECT_EQ(index.last_clean_wall_ns, std::nullopt);
  waste::record_run_in_index(index, {}, {}, {"c2", 200, "clean", true});
  EXPECT_EQ(index.last_clean_wall_ns, 200u);
  waste::record_run_in_index(index, {}, {}, {"c3", 300, "build", true});
  EXPECT_EQ(index.last_clean_wall_ns, 200u);

  waste::record_run_in_index(index, {unit("k", "lib"), unit("m", "mac", "compiled", "proc-macro")}, {},
                             {"r", 400, "", true});
  // Built from the index alone: both stems were last used at 400, lib's last compile time is its
  // duration of 7, and only the proc-macro stem is listed as such.
  auto stored = waste::unit_usage_maps(index, {});
  EXPECT_EQ(stored.last_used_ns, (std::unordered_map<std::string, std::uint64_t>{{"lib", 400}, {"mac", 400}}));
  EXPECT_EQ(stored.last_compile_ns.at("lib"), 7u);
  EXPECT_EQ(stored.proc_macro_stems, (std::unordered_set<std::string>{"mac"}));
  // A unit passed in lifts its stem's last-used time above the stored 400, while stems not passed
  // in keep their stored values.
  auto with_run = waste::unit_usage_maps(index, {unit("k", "lib")});
  EXPECT_GT(with_run.last_used_ns.at("lib"), 400u);
  EXPECT_EQ(with_run.last_used_ns.at("mac"), 400u);
  EXPECT_EQ(waste::index_unit_stems(index), (std::unordered_set<std::string>{"lib", "mac"}));
}

}  // namespace
