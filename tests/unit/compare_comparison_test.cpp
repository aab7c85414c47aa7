// Comparability of two records and the comparison of their metrics.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "compare/comparison.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Parses with boost::json::parse, which throws on malformed text, so a broken case literal fails
// the test instead of comparing against some default value.
json::value record(std::string_view text) { return json::parse(text); }

// Each case compares serialized JSON, so member order counts: state first, then the differences in
// table order. Any blocking difference makes the state incomparable, notable ones alone give
// partially-comparable, and none gives comparable.
TEST(Comparability, StatesAndDifferences) {
  struct Case {
    const char* baseline;
    const char* candidate;
    const char* expected;  // compact JSON of the comparability
  };
  // In the integer-against-double case, 1 and 1.0 count as different compiler versions, so the
  // case blocks and the candidate prints as 1E0, while the logical_cpus present only in the
  // baseline adds no difference at all.
  const Case cases[] = {
      {R"({"environment": {"cargo_version": "1.80"}})", R"({"environment": {"cargo_version": "1.81"}})",
       R"({"state":"partially-comparable","differences":[{"field":"environment.cargo_version","what":"Cargo version",)"
       R"("baseline":"1.80","candidate":"1.81","severity":"notable"}]})"},
      // The blocking difference comes first, in table order, whatever the record order.
      {R"({"environment": {"dirty": false}, "scenario": {"cache_state": "cold"}})",
       R"({"environment": {"dirty": true}, "scenario": {"cache_state": "warm"}})",
       R"J({"state":"incomparable","differences":[{"field":"scenario.cache_state","what":"cache state (cold vs warm)",)J"
       R"("baseline":"cold","candidate":"warm","severity":"blocking"},{"field":"environment.dirty",)"
       R"("what":"working-tree dirtiness","baseline":false,"candidate":true,"severity":"notable"}]})"},
      // Missing and null are alike; missing against a value shows null.
      {R"({"environment": {"host": null}})", R"({})", R"({"state":"comparable","differences":[]})"},
      {R"({})", R"({"environment": {"source_revision": "abc"}})",
       R"({"state":"partially-comparable","differences":[{"field":"environment.source_revision",)"
       R"("what":"source revision","baseline":null,"candidate":"abc","severity":"notable"}]})"},
      // Order of an array counts; order of an object's members does not.
      {R"({"environment": {"targets": ["a", "b"]}})", R"({"environment": {"targets": ["b", "a"]}})",
       R"({"state":"incomparable","differences":[{"field":"environment.targets","what":"compilation targets",)"
       R"("baseline":["a","b"],"candidate":["b","a"],"severity":"blocking"}]})"},
      {R"({"environment": {"profile": {"a": 1, "b": 2}}})", R"({"environment": {"profile": {"b": 2, "a": 1}}})",
       R"({"state":"comparable","differences":[]})"},
      {R"({"environment": {"logical_cpus": 1, "rustc_version": 1}})", R"({"environment": {"rustc_version": 1.0}})",
       R"({"state":"incomparable","differences":[{"field":"environment.rustc_version","what":"compiler version",)"
       R"("baseline":1,"candidate":1E0,"severity":"blocking"}]})"},
      // A level that is no object reads as null.
      {R"({"environment": "x"})", R"({"environment": {"rustc_version": null}})",
       R"({"state":"comparable","differences":[]})"},
  };
  // The two record texts are streamed on failure so the failing pair can be found without a case
  // index.
  for (const auto& c : cases)
    EXPECT_EQ(json::serialize(compare::comparability(record(c.baseline), record(c.candidate))),
              json::serialize(record(c.expected)))
        << c.baseline << " vs " << c.candidate;
}

// Finds a metric's entry by a linear search of the metrics array and returns a reference into the
// comparison, so the comparison must outlive it; an absent metric throws and fails the test.
const json::object& metric_entry(const json::object& comparison, std::string_view metric) {
  for (const auto& entry : comparison.at("metrics").as_array())
    if (entry.at("metric").as_string() == metric) return entry.as_object();
  throw std::runtime_error("no such metric");
}

// Worked from the cases: 200 to 230 is +30, and 30 / 200 = 15 %; 3 to 2 is -1 / 3 = -33.33 %,
// shown to one decimal as -33.3; 2000 to 2001 is 0.05 %, shown as 0.1, and its opposite as -0.1. A
// zero baseline leaves the percentage null.
TEST(CompareRecords, DeltasAndPercentages) {
  struct Case {
    const char* metric;
    const char* baseline;  // JSON value or "missing"
    const char* candidate;
    const char* expected;  // compact JSON of the entry without metric, unit, baseline, candidate
  };
  // For the integer-unit wall time, the 1.5 to 3 case has a delta of 1 while its percentage is
  // 100; units_compiled from 0 to UINT64_MAX gives INT64_MAX as delta. The ratio metric keeps a
  // fractional delta of 0.25.
  const Case cases[] = {
      {"wall_time_ns", "200", "230", R"({"available":true,"delta":30,"delta_percent":1.5E1})"},
      {"wall_time_ns", "3", "2", R"({"available":true,"delta":-1,"delta_percent":-3.33E1})"},
      {"wall_time_ns", "2000", "2001", R"({"available":true,"delta":1,"delta_percent":1E-1})"},
      {"wall_time_ns", "2000", "1999", R"({"available":true,"delta":-1,"delta_percent":-1E-1})"},
      {"wall_time_ns", "7", "0", R"({"available":true,"delta":-7,"delta_percent":-1E2})"},
      {"wall_time_ns", "0", "5", R"({"available":true,"delta":5,"delta_percent":null})"},
      {"wall_time_ns", "1.5", "3", R"({"available":true,"delta":1,"delta_percent":1E2})"},
      {"units_compiled", "0", "18446744073709551615",
       R"({"available":true,"delta":9223372036854775807,"delta_percent":null})"},
      {"cache_hit_ratio", "0.5", "0.75", R"({"available":true,"delta":2.5E-1,"delta_percent":5E1})"},
      {"wall_time_ns", "5", "null", R"({"available":false,"unavailable_in":"candidate"})"},
      {"wall_time_ns", "missing", "5", R"({"available":false,"unavailable_in":"baseline"})"},
      {"wall_time_ns", "\"5\"", "null", R"({"available":false,"unavailable_in":"both"})"},
  };
  // A value that is not a number counts as unavailable: the quoted "5" beside null marks both
  // sides, while a missing baseline or a null candidate names only its own side.
  for (const auto& c : cases) {
    // Each record holds only a metrics object; the candidate always gets the value, the baseline
    // only when the case is not the word missing.
    json::object base{{"metrics", json::object()}}, cand{{"metrics", json::object()}};
    if (std::string_view(c.baseline) != "missing") base["metrics"].as_object()[c.metric] = json::parse(c.baseline);
    cand["metrics"].as_object()[c.metric] = json::parse(c.candidate);
    auto comparison = compare::compare_records(base, cand);
    const json::object& entry = metric_entry(comparison, c.metric);
    EXPECT_EQ(entry.at("baseline"),
              std::string_view(c.baseline) == "missing" ? json::value() : json::parse(c.baseline));
    json::object rest;  // in order, after the four members every entry has
    // Skips the first four members by position, so this relies on each entry keeping metric, unit,
    // baseline and candidate first in insertion order.
    for (auto it = entry.begin() + 4; it != entry.end(); ++it) rest[it->key()] = it->value();
    EXPECT_EQ(json::serialize(rest), json::serialize(json::parse(c.expected)))
        << c.metric << " " << c.baseline << " -> " << c.candidate;
  }
}

// A record's summary keeps id, label, kind, created_at and succeeded in that order, with a missing
// created_at written as null. A distribution member appears only when both records carry one for
// that metric, so a run against a benchmark gets none.
TEST(CompareRecords, SidesOrderAndDistributions) {
  auto run = record(R"({"id": "R", "label": "run R", "kind": "run", "created_at": "t1", "succeeded": true,
                        "metrics": {"wall_time_ns": 10}, "samples": {}})");
  auto bench = record(R"J({"id": "B", "label": "benchmark B (x)", "kind": "benchmark", "succeeded": false,
                          "metrics": {"wall_time_ns": 12},
                          "distributions": {"wall_time_ns": {"n": 2, "median": 12}}})J");
  auto comparison = compare::compare_records(run, bench);
  std::vector<std::string> members;
  for (const auto& member : comparison) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"schema_version", "baseline", "candidate", "comparability", "metrics"}));
  EXPECT_EQ(util::json_compact(comparison.at("candidate")),
            R"J({"id":"B","label":"benchmark B (x)","kind":"benchmark","created_at":null,"succeeded":false})J");
  const auto& metrics = comparison.at("metrics").as_array();
  // Every comparison lists the fifteen table metrics, from wall time to cache lookup time,
  // whichever metrics the records actually hold.
  ASSERT_EQ(metrics.size(), 15u);
  EXPECT_EQ(metrics.front().at("metric"), "wall_time_ns");
  EXPECT_EQ(metrics.back().at("metric"), "cache_lookup_time_ns");
  EXPECT_FALSE(metric_entry(comparison, "wall_time_ns").contains("baseline_distribution"));

  auto both = compare::compare_records(bench, bench);
  const auto& entry = metric_entry(both, "wall_time_ns");
  EXPECT_EQ(entry.at("baseline_distribution"), bench.at("distributions").at("wall_time_ns"));
  EXPECT_EQ(entry.at("candidate_distribution"), bench.at("distributions").at("wall_time_ns"));
  // Both sides are benchmarks here, yet cpu_time_ns has no distribution in either, so its entry
  // still lacks the member.
  EXPECT_FALSE(metric_entry(both, "cpu_time_ns").contains("baseline_distribution"));
}

}  // namespace
