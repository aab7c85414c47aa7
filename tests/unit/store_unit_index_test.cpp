/*
 * Tests the unit index, which turns a built Unit into a UnitEntry stamped with a run id and a
 * time, writes entries and whole indexes to JSON, and reads them back. built_unit fills every
 * member an entry copies, and small_index wraps one such entry with a rebuild log and a
 * build-script history. The writers must emit members in a fixed order, with nulls for absent
 * values and map keys in insertion order. The readers must restore equal values from the JSON
 * value or its text, and damaged members read as absent or empty instead of failing the read.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/unit_index.hpp"

namespace {

namespace json = boost::json;

// Every member that unit_entry_of copies is set, so the round trip compares a fully filled entry.
store::Unit built_unit() {
  store::Unit u;
  u.exact_id = "exact";
  u.portable_id = "portable";
  u.stem = "foo-0123";
  u.out_dir = "/t/debug/deps";
  u.duration_ns = 7;
  u.output_bytes = 9;
  u.package = "foo";
  u.version = "1.0.0";
  u.source = "registry";
  u.manifest_dir = "/r/foo";
  u.crate_name = "foo";
  u.kind = "lib";
  u.mode = "build";
  u.role = "target";
  u.target = "aarch64-unknown-linux-gnu";
  u.features = {"default", "std"};
  u.codegen = {{"debuginfo", "2"}, {"opt-level", "3"}};
  u.incremental = true;
  // The nine strings fill the fingerprint members in written order: compiler, target, profile,
  // features, rustflags, environment, source, generated, dependencies.
  u.fingerprint = {"c", "t", "p", "f", "r", "e", "s", "g", "d"};
  // local_inputs becomes the entry's inputs map; how a stored input is read is covered by the
  // lenient test below.
  u.local_inputs["src/lib.rs"] = {"src/lib.rs", "sha:1", 100};
  u.local_inputs["build.rs"] = {"build.rs", "size:3", 0};
  return u;
}

TEST(UnitEntry, ReadsBackWhatItWrites) {
  store::Unit bare;
  bare.stem = "bare";
  // A full unit and one with only a stem must both round-trip, so defaults also read back as
  // defaults.
  for (const auto& unit : {built_unit(), bare}) {
    const store::UnitEntry entry = store::unit_entry_of(unit, "run-1", 42);
    const json::object written = store::serialize_unit_entry(entry);
    // The serialized text in the failure message shows which member differs.
    EXPECT_EQ(store::parse_unit_entry(written), entry) << json::serialize(written);
    // Through text too, as the index file holds it.
    EXPECT_EQ(store::parse_unit_entry(json::parse(json::serialize(written)).as_object()), entry);
  }
}

TEST(UnitEntry, WritesTheRunsFactsAndNullForWhatTheUnitLacks) {
  store::Unit bare;
  bare.stem = "bare";
  // A bare unit writes "" for its text members, null for dur_ns, bytes and target, and empty
  // containers. The run facts fill run, and 5 becomes both wall_ns and last_used_ns.
  EXPECT_EQ(json::serialize(store::serialize_unit_entry(store::unit_entry_of(bare, "r", 5))),
            R"({"exact_id":"","portable_id":"","stem":"bare","out_dir":"","run":"r","wall_ns":5,"last_used_ns":5,)"
            R"("dur_ns":null,"bytes":null,"package":"","version":"","source":"","manifest_dir":"","crate_name":"",)"
            R"("kind":"","mode":"","role":"","target":null,"features":[],"codegen":{},"incremental":false,)"
            R"("fingerprint":{"compiler":"","target":"","profile":"","features":"","rustflags":"","environment":"",)"
            R"("source":"","generated":"","dependencies":""},"inputs":{}})");
}

TEST(UnitEntry, LenientReadOfOlderAndDamagedEntries) {
  struct Case {
    const char* stored;
    std::function<void(store::UnitEntry&)> expect;  // applied to an empty entry
  };
  // The third case gives every member a wrongly typed value, a negative time or a quoted number,
  // and expects the same result as {}: nothing is kept, not even in part.
  const Case cases[] = {
      {R"({})", [](store::UnitEntry&) {}},
      // An entry written before inputs and fingerprints were kept.
      {R"({"stem":"s","run":"r","wall_ns":3,"package":"p"})",
       [](store::UnitEntry& e) {
         // Members an older entry lacks keep their defaults; only these four are set.
         e.stem = "s";
         e.run = "r";
         e.wall_ns = 3;
         e.package = "p";
       }},
      {R"({"exact_id":1,"stem":null,"out_dir":[],"wall_ns":-1,"last_used_ns":"5","dur_ns":1.5,"bytes":true,)"
       R"("target":7,"incremental":"yes","features":"std","codegen":[],"fingerprint":"x","inputs":[]})",
       [](store::UnitEntry&) {}},
      {R"({"features":["a",2,"b"],"codegen":{"opt-level":3,"debuginfo":"2"},"incremental":true,)"
       R"("fingerprint":{"compiler":"c","target":null,"dependencies":"d"}})",
       [](store::UnitEntry& e) {
         // Non-string features are dropped. A codegen value that is not a string keeps its key
         // with "", so opt-level 3 reads as "". Fingerprint members that are null or missing stay
         // empty.
         e.features = {"a", "b"};
         e.codegen = {{"opt-level", ""}, {"debuginfo", "2"}};
         e.incremental = true;
         e.fingerprint.compiler = "c";
         e.fingerprint.dependencies = "d";
       }},
      {R"({"inputs":{"a":["x"],"b":"y","c":[1,2],"d":["s",-3],"e":["s",4],"f":[]}})",
       [](store::UnitEntry& e) {
         // An input is an array read by position: a string first, a non-negative integer second,
         // each absent when missing or of the wrong type. A non-array or empty value still yields
         // an input under its key, with both members absent.
         e.inputs["a"] = {"x", std::nullopt};
         e.inputs["b"] = {};
         e.inputs["c"] = {std::nullopt, 2};
         e.inputs["d"] = {"s", std::nullopt};
         e.inputs["e"] = {"s", 4};
         e.inputs["f"] = {};
       }},
  };
  for (const auto& c : cases) {
    store::UnitEntry expected;
    c.expect(expected);
    // Each stored case is parsed from its text as an object and compared with the default entry
    // after expect has filled it in.
    EXPECT_EQ(store::parse_unit_entry(json::parse(c.stored).as_object()), expected) << c.stored;
  }
}

// One entry under "k" from run-1 at time 42, a rebuild log with one full record and one all-null
// record, and one build-script history.
store::UnitIndex small_index() {
  store::UnitIndex index;
  index.last_clean_wall_ns = 3;
  index.units["k"] = {store::unit_entry_of(built_unit(), "run-1", 42)};
  // Rebuild records are positional (run, reason, cost_ns, unit, kind), and nullptr makes a member
  // written as null.
  index.rebuild_log["k"] = {{"run-1", "source", 7, "foo", "lib"}, {"run-2", nullptr, nullptr, nullptr, nullptr}};
  // A build-script history is arbitrary JSON stored under its package key.
  index.build_scripts["foo@1.0.0"] = json::object{{"runs", 1}, {"total_ns", 5}, {"runs_without_directives", 1}};
  return index;
}

TEST(UnitIndex, WritesVersionOneAndItsMembersInOrder) {
  // An empty index still writes every member: version 1, a null last clean time, and three empty
  // maps.
  EXPECT_EQ(json::serialize(store::serialize(store::UnitIndex{})),
            R"({"version":1,"last_clean_wall_ns":null,"units":{},"rebuild_log":{},"build_scripts":{}})");
  const auto written = store::serialize(small_index());
  std::vector<std::string> members;
  // Iterating the written object follows insertion order, which pins the writer's member order.
  for (const auto& member : written) members.emplace_back(member.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"version", "last_clean_wall_ns", "units", "rebuild_log", "build_scripts"}));
  // Index entries are written by the same serialize_unit_entry used for a single entry.
  EXPECT_EQ(written.at("units").at("k").at(0), store::serialize_unit_entry(small_index().units.find("k")->at(0)));
  EXPECT_EQ(json::serialize(written.at("rebuild_log")),
            R"({"k":[{"run":"run-1","reason":"source","cost_ns":7,"unit":"foo","kind":"lib"},)"
            R"({"run":"run-2","reason":null,"cost_ns":null,"unit":null,"kind":null}]})");
  EXPECT_EQ(json::serialize(written.at("build_scripts")),
            R"({"foo@1.0.0":{"runs":1,"total_ns":5,"runs_without_directives":1}})");
}

TEST(UnitIndex, ReadsBackWhatItWritesWithKeysInStoredOrder) {
  auto index = small_index();
  // Keys are neither sorted nor deduplicated on the way: a later key goes last.
  index.units["b"];
  // "b" was inserted before "a", so it must come first in the text.
  index.units["a"].push_back(store::unit_entry_of(store::Unit{}, "run-3", 1));
  index.units["b"].push_back(store::unit_entry_of(store::Unit{}, "run-4", 2));
  const std::string text = json::serialize(store::serialize(index));
  EXPECT_LT(text.find(R"("b":[)"), text.find(R"("a":[)"));
  EXPECT_EQ(store::parse_unit_index(store::serialize(index)), index);
  EXPECT_EQ(store::parse_unit_index(json::parse(text)), index);
  // Writing the parsed index again reproduces the text exactly, key order included.
  EXPECT_EQ(json::serialize(store::serialize(store::parse_unit_index(json::parse(text)))), text);
}

TEST(UnitIndex, LenientReadOfDamagedIndexes) {
  struct Case {
    const char* stored;
    std::function<void(store::UnitIndex&)> expect;  // applied to an empty index
  };
  // Wrongly typed top-level members, a negative time, and map values that are not arrays all read
  // as absent. Such keys (k and j in units, k in the log) are dropped rather than kept empty.
  const Case cases[] = {
      {"null", [](store::UnitIndex&) {}},
      {"[1]", [](store::UnitIndex&) {}},
      {R"({"last_clean_wall_ns":"x","units":[],"rebuild_log":3,"build_scripts":"x"})", [](store::UnitIndex&) {}},
      {R"({"last_clean_wall_ns":-1,"units":{"k":3,"j":{}},"rebuild_log":{"k":"x"}})", [](store::UnitIndex&) {}},
      // Elements that are no objects stay, every member absent, so that they
      // still count as entries of their key.
      {R"({"last_clean_wall_ns":9,"units":{"k":[1,{"stem":"s"}]},"rebuild_log":{"k":[null,{"run":4,"reason":"x"}]}})",
       [](store::UnitIndex& i) {
         // An element that is not an object becomes a default entry. In the log, the numeric run
         // is absent while the reason beside it is kept.
         i.last_clean_wall_ns = 9;
         store::UnitEntry stem;
         stem.stem = "s";
         i.units["k"] = {store::UnitEntry{}, stem};
         i.rebuild_log["k"] = {{std::nullopt, nullptr, nullptr, nullptr, nullptr},
                               {std::nullopt, "x", nullptr, nullptr, nullptr}};
       }},
      // A history is kept as it stands, whatever it holds.
      {R"({"build_scripts":{"p@1":7,"q@2":{"total_ns":1,"runs":"x"}}})",
       [](store::UnitIndex& i) {
         // Histories are kept verbatim: a number, or an object whose runs is a string.
         i.build_scripts["p@1"] = 7;
         i.build_scripts["q@2"] = json::object{{"total_ns", 1}, {"runs", "x"}};
       }},
  };
  for (const auto& c : cases) {
    store::UnitIndex expected;
    c.expect(expected);
    EXPECT_EQ(store::parse_unit_index(json::parse(c.stored)), expected) << c.stored;
  }
}

}  // namespace
