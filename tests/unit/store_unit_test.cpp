// A unit as the run report holds it: its members keep their order through a
// write and a read of the report, and a damaged or older unit reads
// leniently.

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Every member the stored form writes is set, plus env_rows and externs, which the writer leaves
// out.
store::Unit compiled_unit() {
  store::Unit u;
  u.id = "unit:serde-01";
  u.stem = "serde-01";
  u.package = "serde";
  u.version = "1.0.200";
  u.source = "registry";
  u.manifest_dir = "$CARGO_HOME/serde";
  u.crate_name = "serde";
  u.kind = "lib";
  u.crate_types = {"lib", "rmeta"};
  u.mode = "build";
  u.target = "aarch64-unknown-linux-gnu";
  u.role = "target";
  u.features = {"default", "std"};
  u.freshness = "compiled";
  u.start_wall_ns = 1'700'000'000'000'000'000;
  // The largest unsigned 64-bit value shows that the duration is written as an unsigned integer
  // without loss.
  u.duration_ns = 18446744073709551615u;
  // Zero is a measured value and is written as 0, not null.
  u.rmeta_ready_ns = 0;
  u.cpu_ns = 5;
  u.out_dir = "$TARGET/debug/deps";
  u.build_out_dir = "$TARGET/debug/build/serde-02/out";
  u.links = true;
  // Given with opt-level first, codegen is written with debuginfo first, which puts the written
  // settings in key order.
  u.codegen = {{"opt-level", "3"}, {"debuginfo", "2"}};
  u.linker = "mold";
  u.cacheability = "cacheable";
  u.artifact_cache = "hit";
  u.on_critical_path = true;
  u.fingerprint = {"c", "host", "p", "f", "r", "e", "s", "g", "d"};
  u.exact_id = "x";
  u.portable_id = "y";
  u.logical_key = "k";
  // Kept by the analysis, never written.
  u.env_rows = {"CC=<unset>"};
  u.externs = {{"core", "core-03", true}};
  return u;
}

store::RunReport report_with_units() {
  store::RunReport report;
  // stored_unit converts each Unit into the report's form. The second one, built from a default
  // Unit, shows how every default is written.
  report.units = {store::stored_unit(compiled_unit()), store::stored_unit(store::Unit{})};
  return report;
}

TEST(StoredUnit, WritesItsMembersInOrderAndReadsThemBack) {
  const auto report = report_with_units();
  const auto written = store::serialize(report);
  // Member order and the choice between "" and null are pinned per member. Text members default to
  // "", while target, build_out_dir, linker, artifact_cache and every count are null.
  // max_rss_bytes and output_bytes are null even in the full unit, which sets neither.
  EXPECT_EQ(util::json_compact(written.at("units")),
            R"([{"id":"unit:serde-01","stem":"serde-01","package":"serde","version":"1.0.200",)"
            R"("source":"registry","manifest_dir":"$CARGO_HOME/serde","crate_name":"serde","kind":"lib",)"
            R"("crate_types":["lib","rmeta"],"mode":"build","target":"aarch64-unknown-linux-gnu","role":"target",)"
            R"("primary":false,"features":["default","std"],"freshness":"compiled",)"
            R"("start_wall_ns":1700000000000000000,"duration_ns":18446744073709551615,"rmeta_ready_ns":0,)"
            R"("cpu_ns":5,"max_rss_bytes":null,"output_bytes":null,"out_dir":"$TARGET/debug/deps",)"
            R"("build_out_dir":"$TARGET/debug/build/serde-02/out","incremental":false,"links":true,)"
            R"("codegen":{"debuginfo":"2","opt-level":"3"},"linker":"mold","cacheability":"cacheable",)"
            R"("artifact_cache":"hit","on_critical_path":true,"fingerprint":{"compiler":"c","target":"host",)"
            R"("profile":"p","features":"f","rustflags":"r","environment":"e","source":"s","generated":"g",)"
            R"("dependencies":"d"},"exact_id":"x","portable_id":"y","logical_key":"k"},)"
            R"({"id":"","stem":"","package":"","version":"","source":"","manifest_dir":"","crate_name":"",)"
            R"("kind":"","crate_types":[],"mode":"","target":null,"role":"","primary":false,"features":[],)"
            R"("freshness":"","start_wall_ns":null,"duration_ns":null,"rmeta_ready_ns":null,"cpu_ns":null,)"
            R"("max_rss_bytes":null,"output_bytes":null,"out_dir":"","build_out_dir":null,"incremental":false,)"
            R"("links":false,"codegen":{},"linker":null,"cacheability":"","artifact_cache":null,)"
            R"("on_critical_path":false,"fingerprint":{"compiler":"","target":"","profile":"","features":"",)"
            R"("rustflags":"","environment":"","source":"","generated":"","dependencies":""},"exact_id":"",)"
            R"("portable_id":"","logical_key":""}])");
  // serialize_unit on the Unit itself gives the same object as the report's first element.
  EXPECT_EQ(written.at("units").at(0), store::serialize_unit(compiled_unit()));

  // Through the file's text, as a reader meets it.
  const auto text = util::json_compact(written);
  // parse_run_report, units_of and a second write must all agree with the first write.
  const auto reread = store::parse_run_report(json::parse(text));
  EXPECT_EQ(reread.units, report.units);
  EXPECT_EQ(store::units_of(json::parse(text)), report.units);
  // Writing the reread report again reproduces the text, so nothing is reordered between a write
  // and a read.
  EXPECT_EQ(util::json_compact(store::serialize(reread)), text);
}

TEST(StoredUnit, DamagedOrOlderUnitsReadLeniently) {
  struct Case {
    const char* stored;
    std::function<void(store::StoredUnit&)> expect;  // applied to a unit with nothing in it
  };
  // Wrongly typed members read as absent or default, but features keeps whatever JSON it holds.
  // That is the string "std" in the third case and the array [1,"b"] in the fourth.
  const Case cases[] = {
      {"null", [](store::StoredUnit&) {}},
      {R"(["id"])", [](store::StoredUnit&) {}},
      // Members of another type are absent; the features stay as they stand.
      {R"({"id":7,"crate_types":"lib","target":5,"primary":"true","features":"std","start_wall_ns":"3",)"
       R"("duration_ns":-1,"cpu_ns":1.5,"build_out_dir":[],"links":1,"codegen":["opt-level"],"linker":false,)"
       R"("artifact_cache":null,"on_critical_path":1,"fingerprint":"x","logical_key":{}})",
       [](store::StoredUnit& u) { u.features = "std"; }},
      // Lists keep their texts, settings their stored order, the fingerprint
      // what it holds; a duration of 0 is measured.
      {R"({"package":"p","crate_types":["lib",3],"features":[1,"b"],"duration_ns":0,)"
       R"("codegen":{"opt-level":3,"debuginfo":"2"},"artifact_cache":"miss","on_critical_path":true,)"
       R"("fingerprint":{"compiler":"c","target":null}})",
       [](store::StoredUnit& u) {
         // crate_types drops the non-string 3, whereas features keeps its array whole. codegen
         // keeps its stored order and gives the numeric value "". The null fingerprint target
         // stays empty.
         u.package = "p";
         u.crate_types = {"lib"};
         u.features = json::array{1, "b"};
         // A stored duration of 0 is present, which is distinct from an absent one.
         u.duration_ns = 0;
         u.codegen = {{"opt-level", ""}, {"debuginfo", "2"}};
         u.artifact_cache = "miss";
         u.on_critical_path = true;
         u.fingerprint.compiler = "c";
       }},
  };
  for (const auto& c : cases) {
    store::StoredUnit expected;
    c.expect(expected);
    // parse_unit accepts any JSON value; null and an array both give an empty unit.
    EXPECT_EQ(store::parse_unit(json::parse(c.stored)), expected) << c.stored;
  }
  // A list that is no list has no units; an element that is no object is a
  // unit that says nothing, in its place.
  EXPECT_TRUE(store::units_of(json::parse(R"({"units":{"id":"a"}})")).empty());
  // Unlike a units member that is not an array, an element that is not an object is kept as an
  // empty unit, so the units after it keep their positions.
  const auto units = store::units_of(json::parse(R"({"units":[3,{"id":"a"}]})"));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], store::StoredUnit{});
  EXPECT_EQ(units[1].id, "a");
}

}  // namespace
