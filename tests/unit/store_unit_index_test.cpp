#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/unit_index.hpp"

namespace {

namespace json = boost::json;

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
  u.fingerprint = {"c", "t", "p", "f", "r", "e", "s", "g", "d"};
  u.local_inputs["src/lib.rs"] = {"src/lib.rs", "sha:1", 100};
  u.local_inputs["build.rs"] = {"build.rs", "size:3", 0};
  return u;
}

TEST(UnitEntry, ReadsBackWhatItWrites) {
  store::Unit bare;
  bare.stem = "bare";
  for (const auto& unit : {built_unit(), bare}) {
    const store::UnitEntry entry = store::unit_entry_of(unit, "run-1", 42);
    const json::object written = store::serialize_unit_entry(entry);
    EXPECT_EQ(store::parse_unit_entry(written), entry) << json::serialize(written);
    // Through text too, as the index file holds it.
    EXPECT_EQ(store::parse_unit_entry(json::parse(json::serialize(written)).as_object()), entry);
  }
}

TEST(UnitEntry, WritesTheRunsFactsAndNullForWhatTheUnitLacks) {
  store::Unit bare;
  bare.stem = "bare";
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
  const Case cases[] = {
      {R"({})", [](store::UnitEntry&) {}},
      // An entry written before inputs and fingerprints were kept.
      {R"({"stem":"s","run":"r","wall_ns":3,"package":"p"})",
       [](store::UnitEntry& e) {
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
         e.features = {"a", "b"};
         e.codegen = {{"opt-level", ""}, {"debuginfo", "2"}};
         e.incremental = true;
         e.fingerprint.compiler = "c";
         e.fingerprint.dependencies = "d";
       }},
      {R"({"inputs":{"a":["x"],"b":"y","c":[1,2],"d":["s",-3],"e":["s",4],"f":[]}})",
       [](store::UnitEntry& e) {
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
    EXPECT_EQ(store::parse_unit_entry(json::parse(c.stored).as_object()), expected) << c.stored;
  }
}

}  // namespace
