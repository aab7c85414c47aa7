// Comparable records of runs and benchmarks, their statistics and the split
// of a benchmark's runs by environment.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "compare/comparable.hpp"
#include "compare/metric_table.hpp"
#include "compare/statistics.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Wraps boost::json::parse; malformed text throws.
json::value parse(std::string_view text) { return json::parse(text); }

// The unit comes only from an exact, case-sensitive match of the whole name: a changed letter
// case, a missing suffix, a trailing space or the empty name all give no unit.
TEST(MetricUnit, ExactNamesOnly) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"wall_time_ns", "ns"},          {"cache_hit_ratio", "ratio"},
      {"peak_rss_bytes", "bytes"},     {"cache_misses", "count"},
      {"cache_lookup_time_ns", "ns"},  {"Wall_time_ns", std::nullopt},
      {"wall_time", std::nullopt},     {"", std::nullopt},
      {"wall_time_ns ", std::nullopt},
  };
  for (const auto& [name, unit] : cases) EXPECT_EQ(compare::metric_unit(name), unit) << name;
}

// The report's nested sections are flattened into one environment object, and the cache section
// replaces the metric counters: cache_hits is 3 from cache.hits although metrics says 99, and the
// hit ratio is 3 / (3 + 1) = 0.75. Every table metric is present, null when the report lacks it.
TEST(RunRecord, MembersFromTheReport) {
  auto report = parse(R"({
    "run": {"id": "R1", "started_at": "2026-01-02T03:04:05.678Z",
            "command": {"family": "build", "profile": "dev", "targets": ["lib"]},
            "result": {"cargo_exit_code": 0}, "scenario": {"name": "no-change", "cache_state": "warm"}},
    "toolchain": {"rustc_version": "1.80.0", "cargo_version": "1.80.0", "host": "x86_64-unknown-linux-gnu"},
    "environment": {"machine": {"class": "c8", "os": "linux", "cpu_model": "cpu", "logical_cpus": 8},
                    "variables": {"digest": "d1"}},
    "workspace": {"source_revision": "abc", "dirty": false, "lockfile_digest": "lf"},
    "metrics": {"wall_time_ns": 100, "units_compiled": 3, "cache_hits": 99},
    "cache": {"provider": "sccache", "hits": 3, "misses": 1, "non_cacheable": 2, "lookup_time_ns": 7}})");
  auto record = compare::comparable_from_run(report);
  EXPECT_EQ(util::json_compact(record), util::json_compact(parse(R"({
    "schema_version": "1.0", "kind": "run", "id": "R1", "label": "run R1", "created_at": "2026-01-02T03:04:05.678Z",
    "scenario": {"name": "no-change", "cache_state": "warm"},
    "environment": {"rustc_version": "1.80.0", "cargo_version": "1.80.0", "host": "x86_64-unknown-linux-gnu",
      "machine_class": "c8", "os": "linux", "cpu_model": "cpu", "logical_cpus": 8, "variables_digest": "d1",
      "command_family": "build", "profile": "dev", "targets": ["lib"], "source_revision": "abc", "dirty": false,
      "lockfile_digest": "lf", "cache_provider": "sccache"},
    "metrics": {"wall_time_ns": 100, "critical_path_ns": null, "sum_unit_time_ns": null, "cpu_time_ns": null,
      "peak_rss_bytes": null, "units_compiled": 3, "units_restored": null, "artifact_allocated_bytes": null,
      "artifact_logical_bytes": null, "output_bytes_written": null, "cache_hits": 3, "cache_misses": 1,
      "cache_non_cacheable": 2, "cache_hit_ratio": 0.75, "cache_lookup_time_ns": 7},
    "samples": {}, "succeeded": true})")));
  EXPECT_FALSE(record.contains("distributions"));
}

// When the report lacks something, the id is null yet the label is still "run " with nothing after
// it; a scenario name that is not text becomes adhoc: plus the command family; success needs an
// integer exit code of exactly 0, so 0.0, null or a missing code all fail.
TEST(RunRecord, FallbacksForWhatTheReportLacks) {
  struct Case {
    const char* report;
    const char* member;  // dotted path into the record
    const char* expected;
  };
  // The hit ratio needs integer, non-negative hits and misses with a non-zero sum: 0 of 0, missing
  // misses, hits of 3.0 or -1 all give null, while 0 hits of 4 gives 0.0. A metric of the wrong
  // type, such as "fast", is copied through unchanged.
  const Case cases[] = {
      {R"({})", "id", "null"},
      {R"({})", "label", R"("run ")"},
      {R"({"run": {"command": {"family": "build"}}})", "scenario.name", R"("adhoc:build")"},
      {R"({})", "scenario.name", R"("adhoc:")"},
      {R"({"run": {"scenario": {"name": 5}, "command": {"family": "test"}}})", "scenario.name", R"("adhoc:test")"},
      {R"({"run": {"result": {"cargo_exit_code": 0}}})", "succeeded", "true"},
      {R"({"run": {"result": {"cargo_exit_code": 101}}})", "succeeded", "false"},
      {R"({"run": {"result": {"cargo_exit_code": null}}})", "succeeded", "false"},
      {R"({"run": {"result": {"cargo_exit_code": 0.0}}})", "succeeded", "false"},
      {R"({"run": {"result": {}}})", "succeeded", "false"},
      {R"({"cache": {"hits": 0, "misses": 0}})", "metrics.cache_hit_ratio", "null"},
      {R"({"cache": {"hits": 3}})", "metrics.cache_hit_ratio", "null"},
      {R"({"cache": {"hits": 3.0, "misses": 1}})", "metrics.cache_hit_ratio", "null"},
      {R"({"cache": {"hits": -1, "misses": 2}})", "metrics.cache_hit_ratio", "null"},
      {R"({"cache": {"hits": 0, "misses": 4}})", "metrics.cache_hit_ratio", "0.0"},
      {R"({"toolchain": "not an object"})", "environment.host", "null"},
      {R"({"metrics": {"wall_time_ns": "fast"}})", "metrics.wall_time_ns", R"("fast")"},
  };
  for (const auto& c : cases) {
    json::value record = compare::comparable_from_run(parse(c.report));
    // json_path follows a dotted path and returns a pointer, null when a step is absent; the
    // ASSERT ends the case before that pointer is dereferenced.
    const auto* found = util::json_path(record, c.member);
    ASSERT_NE(found, nullptr) << c.report << " " << c.member;
    EXPECT_EQ(*found, parse(c.expected)) << c.report << " " << c.member;
  }
}

// For 10, 20, 30, 41 the median is (20 + 30) / 2 = 25 and the mean 101 / 4 = 25.25, shown as 25.
// The squared deviations sum to 530.75, over n = 4 that is 132.69, whose root 11.52 rounds to 12;
// 11.52 / 25.25 gives the 45.6 % relative figure, taken from unrounded values.
TEST(Distribution, FiguresAndRounding) {
  struct Case {
    std::vector<std::uint64_t> values;
    const char* expected;
  };
  // In the two-value case the deviation 0.5 likewise becomes 1, while the relative figure uses 0.5
  // / 1.5 = 33.3 %; a zero mean leaves that figure null instead of dividing by zero, and a single
  // value gives 0.
  const Case cases[] = {
      {{10, 20, 30, 41},
       R"({"n":4,"min":10,"max":41,"median":25,"mean":25,"stddev":12,"relative_stddev_percent":4.56E1})"},
      {{7}, R"({"n":1,"min":7,"max":7,"median":7,"mean":7,"stddev":0,"relative_stddev_percent":0E0})"},
      {{0, 0}, R"({"n":2,"min":0,"max":0,"median":0,"mean":0,"stddev":0,"relative_stddev_percent":null})"},
      // 1.5 rounds up to 2 (half away from zero); the median of two is floored.
      {{1, 2}, R"({"n":2,"min":1,"max":2,"median":1,"mean":2,"stddev":1,"relative_stddev_percent":3.33E1})"},
      // Beyond what a double holds exactly, the figures stay within range.
      {{UINT64_MAX, UINT64_MAX},
       R"({"n":2,"min":18446744073709551615,"max":18446744073709551615,"median":18446744073709551615,)"
       R"("mean":18446744073709551615,"stddev":0,"relative_stddev_percent":0E0})"},
  };
  // Only the first value is printed on failure, which is enough to tell these cases apart.
  for (const auto& c : cases)
    EXPECT_EQ(json::serialize(compare::distribution_of(c.values).to_json()), json::serialize(parse(c.expected)))
        << c.values.front();
}

// Builds a minimal run record whose environment key is the given compiler, host h and machine m;
// the template's placeholder members are overwritten, so only the arguments differ between runs.
json::value run_with(std::string_view id, std::string_view metrics, std::string_view rustc = "1.80.0",
                     bool succeeded = true) {
  auto record = parse(R"({"id": null, "environment": {"rustc_version": null, "host": "h", "machine_class": "m"},
                          "metrics": {}, "succeeded": true})");
  record.as_object()["id"] = id;
  record.as_object()["environment"].as_object()["rustc_version"] = rustc;
  record.as_object()["metrics"] = parse(metrics);
  record.as_object()["succeeded"] = succeeded;
  return record;
}

// The summary's metrics are per-metric medians: wall time 25 from 10, 20, 30, 41, and the ratio
// 0.75 from the sorted 0.5, 0.75, 0.75, 1.0. Samples and distributions hold only wall_time_ns
// here, not the ratio, and the environment is the first run's.
TEST(BenchmarkSummary, MedianSamplesAndDistributions) {
  std::vector<json::value> runs = {
      run_with("a", R"({"wall_time_ns": 10, "units_restored": 1, "cache_hit_ratio": 0.5})"),
      run_with("b", R"({"wall_time_ns": 20, "cache_hit_ratio": 1.0})"),
      run_with("c", R"({"wall_time_ns": 30, "units_restored": 3, "cache_hit_ratio": 0.75})"),
      run_with("d", R"({"wall_time_ns": 41, "units_restored": 2, "cache_hit_ratio": 0.75})"),
  };
  auto scenario = parse(R"({"name": "no-change", "cache_state": "warm"})");
  // created_at is the given nanosecond count written as UTC text to the millisecond; the label
  // joins the id with the scenario name in parentheses.
  auto summary = compare::benchmark_summary("B1", scenario, runs, 1'700'000'000'123'456'789ULL);
  ASSERT_TRUE(summary.is_object());
  const auto& s = summary.as_object();
  std::vector<std::string> order;
  for (const auto& member : s) order.emplace_back(member.key());
  EXPECT_EQ(order,
            (std::vector<std::string>{"schema_version", "kind", "id", "label", "created_at", "scenario", "environment",
                                      "metrics", "samples", "distributions", "runs", "succeeded"}));
  EXPECT_EQ(s.at("kind"), "benchmark");
  EXPECT_EQ(s.at("label"), "benchmark B1 (no-change)");
  EXPECT_EQ(s.at("created_at"), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(s.at("scenario"), scenario);
  EXPECT_EQ(s.at("environment"), runs[0].at("environment"));
  EXPECT_EQ(util::json_compact(s.at("metrics").at("wall_time_ns")), "25");
  EXPECT_EQ(s.at("metrics").at("cache_hit_ratio").as_double(), 0.75);
  // One run lacks units_restored: unknown rather than summarised over three.
  EXPECT_TRUE(s.at("metrics").at("units_restored").is_null());
  EXPECT_TRUE(s.at("metrics").at("critical_path_ns").is_null());
  EXPECT_EQ(util::json_compact(s.at("samples")), R"({"wall_time_ns":[10,20,30,41]})");
  EXPECT_EQ(s.at("distributions").as_object().size(), 1u);
  EXPECT_EQ(s.at("distributions").at("wall_time_ns").at("stddev"), 12);
  EXPECT_EQ(util::json_compact(s.at("runs")), R"(["a","b","c","d"])");
  EXPECT_EQ(s.at("succeeded"), true);
}

// Success requires each run's succeeded to be boolean true, so a string "true" fails it as surely
// as false. A run without an id adds null to runs, an empty scenario leaves empty parentheses in
// the label, and no runs at all give a null summary.
TEST(BenchmarkSummary, SucceededOnlyWhenEveryRunDid) {
  std::vector<json::value> runs = {run_with("a", "{}"), run_with("b", "{}", "1.80.0", false)};
  auto summary = compare::benchmark_summary("B", json::object(), runs);
  EXPECT_EQ(summary.at("succeeded"), false);
  EXPECT_EQ(summary.at("label"), "benchmark B ()");
  EXPECT_EQ(util::json_compact(summary.at("distributions")), "{}");
  runs[1].as_object().erase("id");
  runs[1].as_object()["succeeded"] = "true";
  summary = compare::benchmark_summary("B", json::object(), runs);
  EXPECT_EQ(util::json_compact(summary.at("runs")), R"(["a",null])");
  EXPECT_EQ(summary.at("succeeded"), false);
  EXPECT_TRUE(compare::benchmark_summary("B", json::object(), {}).is_null());
}

// Runs are grouped by environment key; the largest group is kept and the rest excluded, each list
// in input order. A tie goes to the key seen first: with A, A, B, B the A runs stay; with B, A, B,
// A, A, A wins three to two.
TEST(BenchmarkEnvironment, MajorityKeyFirstSeenWinsTies) {
  struct Case {
    std::vector<const char*> compilers;
    std::vector<std::string> kept, excluded;  // ids: the index in the list
  };
  const Case cases[] = {
      {{"A", "A", "B", "B"}, {"0", "1"}, {"2", "3"}},
      {{"A", "B", "B"}, {"1", "2"}, {"0"}},
      {{"B", "A", "B", "A", "A"}, {"1", "3", "4"}, {"0", "2"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<json::value> runs;
    for (std::size_t i = 0; i < c.compilers.size(); ++i)
      runs.push_back(run_with(std::to_string(i), "{}", c.compilers[i]));
    auto split = compare::benchmark_environment(runs);
    std::vector<std::string> kept, excluded;
    for (const auto& r : split.kept) kept.emplace_back(r.at("id").as_string());
    for (const auto& r : split.excluded) excluded.emplace_back(r.at("id").as_string());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(excluded, c.excluded);
  }
}

// The key joins the compact JSON of rustc_version, host and machine_class with a bar, so text
// keeps its quotes and escapes and an absent member reads as null.
TEST(EnvironmentKey, CompactJsonOfThreeMembers) {
  EXPECT_EQ(compare::environment_key(run_with("a", "{}", "1.8\"0")), R"("1.8\"0"|"h"|"m")");
  EXPECT_EQ(compare::environment_key(parse("{}")), "null|null|null");
  // A missing compiler and a null one are the same environment.
  EXPECT_EQ(compare::environment_key(parse(R"({"environment": {"rustc_version": null}})")),
            compare::environment_key(parse(R"({"environment": {}})")));
}

}  // namespace
