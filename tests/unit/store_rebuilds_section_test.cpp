/*
 * Tests for the rebuilds section's writer and lenient reader. small_section builds a summary with
 * totals for two reasons and two unit rows. One test pins the exact written text for an empty and
 * a filled section. Another reads each back from the written value and from its text. The last
 * feeds damaged JSON and compares against a default section edited by each case's lambda.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/rebuilds_section.hpp"

namespace {

namespace json = boost::json;

store::RebuildsSection small_section() {
  store::RebuildsSection section;
  // by_reason lists "source" before "new", and the written text keeps that order, so the totals
  // are kept in insertion order rather than sorted by key.
  section.summary = {2, 1, 3, 0.333, 5, {{"source", {1, 5}}, {"new", {1, 7}}}};
  section.units.push_back(
      {"u1", "k1", "p", "1.0.0", "lib", "build", "new", "first time", {}, {"none earlier"}, "high", 7});
  section.units.push_back(
      {"u2", "k2", "q", "2.0.0", "bin", "check", "source", "changed: a.rs", {"source"}, {"a", "b"}, "medium", 5});
  return section;
}

TEST(RebuildsSection, WritesItsMembersInOrder) {
  // An empty section writes its counts as 0 and by_reason as {}. invalidated_ratio alone writes
  // null, so only the ratio is optional.
  EXPECT_EQ(json::serialize(store::serialize(store::RebuildsSection{})),
            R"({"summary":{"units_compiled":0,"previously_known":0,"known_units_in_index":0,)"
            R"("invalidated_ratio":null,"rebuild_time_of_known_units_ns":0,"by_reason":{}},"units":[]})");
  // The ratio 0.333 is written in the exponent form the serializer gives doubles, 3.33E-1, while
  // the counts stay integers.
  EXPECT_EQ(json::serialize(store::serialize(small_section())),
            R"({"summary":{"units_compiled":2,"previously_known":1,"known_units_in_index":3,)"
            R"("invalidated_ratio":3.33E-1,"rebuild_time_of_known_units_ns":5,)"
            R"("by_reason":{"source":{"units":1,"time_ns":5},"new":{"units":1,"time_ns":7}}},"units":[)"
            R"({"unit_id":"u1","logical_key":"k1","package":"p","version":"1.0.0","kind":"lib","mode":"build",)"
            R"("reason":"new","detail":"first time","differing":[],"evidence":["none earlier"],"confidence":"high",)"
            R"("cost_ns":7},)"
            R"({"unit_id":"u2","logical_key":"k2","package":"q","version":"2.0.0","kind":"bin","mode":"check",)"
            R"("reason":"source","detail":"changed: a.rs","differing":["source"],"evidence":["a","b"],)"
            R"("confidence":"medium","cost_ns":5}]})");
}

TEST(RebuildsSection, ReadsBackWhatItWrites) {
  for (const auto& section : {store::RebuildsSection{}, small_section()}) {
    const auto written = store::serialize(section);
    EXPECT_EQ(store::parse_rebuilds_section(written), section) << json::serialize(written);
    EXPECT_EQ(store::parse_rebuilds_section(json::parse(json::serialize(written))), section);
  }
}

TEST(RebuildsSection, LenientReadOfDamagedSections) {
  struct Case {
    const char* stored;
    std::function<void(store::RebuildsSection&)> expect;  // applied to an empty section
  };
  // Anything that is not an object reads as a default section. So does a summary whose counts are
  // negative or text and whose by_reason is an array.
  const Case cases[] = {
      {"null", [](store::RebuildsSection&) {}},
      {"[]", [](store::RebuildsSection&) {}},
      {R"({"summary":3,"units":{}})", [](store::RebuildsSection&) {}},
      {R"({"summary":{"units_compiled":-1,"previously_known":"2","invalidated_ratio":"x","by_reason":[]}})",
       [](store::RebuildsSection&) {}},
      // A ratio that happens to be whole is still a ratio; totals that are
      // no objects count nothing.
      {R"({"summary":{"invalidated_ratio":1,"by_reason":{"env":3,"new":{"units":2,"time_ns":"x"}}}})",
       [](store::RebuildsSection& s) {
         // The whole number 1 reads as the double 1.0. "env" maps to 3, which is no object, so it
         // keeps its key with zero totals. "new" keeps units 2, but time_ns "x" falls to 0.
         s.summary.invalidated_ratio = 1.0;
         s.summary.by_reason = {{"env", {}}, {"new", {2, 0}}};
       }},
      // Rows keep their place; what they lack or hold of another type is absent.
      {R"({"units":[7,{"logical_key":"k","reason":3,"differing":["a",1],"evidence":"x","cost_ns":1.5}]})",
       [](store::RebuildsSection& s) {
         // Tracing the rows: 7 becomes a default row. In the second row, reason 3 reads as "",
         // differing ["a",1] keeps only "a", evidence "x" gives an empty list, and cost_ns 1.5
         // gives 0.
         store::RebuildRow row;
         row.logical_key = "k";
         row.differing = {"a"};
         s.units = {store::RebuildRow{}, row};
       }},
  };
  for (const auto& c : cases) {
    store::RebuildsSection expected;
    c.expect(expected);
    EXPECT_EQ(store::parse_rebuilds_section(json::parse(c.stored)), expected) << c.stored;
  }
}

}  // namespace
