// Recommendations from the workspace's history: rebuild causes that keep
// coming back, and build directories with stale output worth reclaiming.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "recommend/recurring_invalidation.hpp"
#include "recommend/stale_artifacts.hpp"
#include "util/sha256.hpp"
#include "waste/unit_index.hpp"

namespace {

namespace json = boost::json;

// Builds a stored unit index with rows appended under rebuild_log. Each row is key, reason, cost
// and unit, and becomes one entry with run "r" and kind "lib". The entry goes into an array
// created for its key on first use, and a null unit leaves the unit member out.
json::value log_of(std::initializer_list<std::tuple<const char*, const char*, json::value, json::value>> rows) {
  json::value index = store::serialize(waste::empty_unit_index());
  auto& log = index.at("rebuild_log").as_object();
  for (const auto& [key, reason, cost, unit] : rows) {
    json::object entry{{"run", "r"}, {"reason", reason}, {"cost_ns", cost}, {"kind", "lib"}};
    if (!unit.is_null()) entry["unit"] = unit;
    if (!log[key].is_array()) log[key] = json::array();
    log[key].as_array().push_back(std::move(entry));
  }
  return index;
}

// Wraps a by_reason object at rebuilds.summary.by_reason, where these tests place the current
// run's rebuild counts.
json::value report_by_reason(json::value by_reason) {
  return {{"rebuilds", {{"summary", {{"by_reason", by_reason}}}}}};
}

// Five rustflags rebuilds of 600 ms each: 3 s.
json::value five_rustflags() {
  // Spread over keys a, b and c, this stays one rebuild short of six, so a single rustflags unit
  // in the current run decides the outcome.
  return log_of({{"a", "rustflags", 600'000'000, "a"},
                 {"a", "rustflags", 600'000'000, "a"},
                 {"b", "rustflags", 600'000'000, "b"},
                 {"b", "rustflags", 600'000'000, "b"},
                 {"c", "rustflags", 600'000'000, "c"}});
}

// Six rebuilds means the logged entries plus the current run's units for the same reason, and
// those units must be a number: five logged plus units 1 qualifies, while units "1" does not. In
// "cost at the value" the text and -1 costs add nothing to the 2,000,000,000 ns total yet still
// count toward six, while 1,999,999,999 ns falls short. Reasons new and dependency stay out even
// with 101 rebuilds and 9 s each.
TEST(RecurringInvalidation, QualifiesAtSixRebuildsAndTwoSeconds) {
  struct Case {
    const char* name;
    json::value index;
    json::value by_reason;
    std::size_t records;
  };
  const Case cases[] = {
      {"this run adds the sixth", five_rustflags(), {{"rustflags", {{"units", 1}}}}, 1},
      {"another reason this run", five_rustflags(), {{"target", {{"units", 1}}}}, 0},
      {"empty summary", five_rustflags(), json::object(), 0},
      {"missing summary", five_rustflags(), nullptr, 0},
      {"units not a number", five_rustflags(), {{"rustflags", {{"units", "1"}}}}, 0},
      {"cost one below",
       log_of({{"a", "profile", 1'999'999'999, "a"},
               {"a", "profile", 0, "a"},
               {"a", "profile", 0, "a"},
               {"a", "profile", 0, "a"},
               {"a", "profile", 0, "a"},
               {"a", "profile", 0, "a"}}),
       {{"new", {{"units", 1}}}},
       0},
      {"cost at the value",
       log_of({{"a", "profile", 2'000'000'000, "a"},
               {"a", "profile", 0, "a"},
               {"a", "profile", "x", "a"},
               {"a", "profile", -1, "a"},
               {"a", "profile", 0, "a"},
               {"a", "profile", 0, "a"}}),
       {{"new", {{"units", 1}}}},
       1},
      {"new and dependency never count",
       log_of({{"a", "new", 9'000'000'000, "a"},
               {"a", "dependency", 9'000'000'000, "a"},
               {"a", "source", 9'000'000'000, "a"},
               {"a", "unknown", 9'000'000'000, "a"},
               {"a", "cache-miss", 9'000'000'000, "a"}}),
       {{"new", {{"units", 100}}}, {"dependency", {{"units", 100}}}},
       0},
  };
  for (const auto& c : cases) {
    auto records = recommend::recurring_invalidation(report_by_reason(c.by_reason), store::parse_unit_index(c.index));
    EXPECT_EQ(records.size(), c.records) << c.name;
  }

  // The qualifying case in full: six rebuilds are counted, but the 3.00s and the avoidable
  // 3,000,000,000 ns come from the logged costs alone. The affected units a, b and c appear once
  // each although a and b are logged twice.
  auto record = recommend::recurring_invalidation(report_by_reason({{"rustflags", {{"units", 1}}}}),
                                                  store::parse_unit_index(five_rustflags()))
                    .at(0);
  EXPECT_EQ(
      json::serialize(record),
      R"({"id":"rec:recurring-invalidation:rustflags","rule":"recurring_invalidation","category":"invalidation",)"
      R"("title":"Units keep being rebuilt because of `rustflags` changes","status":"detected","evidence":[)"
      R"("6 rebuild(s) with this cause across recent runs, costing 3.00s","affected: a, b, c",)"
      R"("typical cause: two tools (an IDE and the command line, or two scripts) building the same target directory with different settings"],)"
      R"("impacted_scenarios":["small-edit","no-change"],"confidence":"medium","risk":"low","effort":"medium",)"
      R"("impact":{"kind":"measured","avoidable_time_ns":3000000000,"basis":"compile time already spent on these rebuilds in recorded runs"},)"
      R"("verification":"run `zelko analyze rebuilds` after the next few builds; the cause should disappear from the summary",)"
      R"("compatibility":"align the settings between the tools involved, or give them separate target directories; Zelkorin does not normalise flags or environment on its own",)"
      R"("remediation":"none"})");
}

// Four causes inserted out of order come back sorted by the bytes of the cause, each with the
// typical-cause line for that cause. A by_reason naming only new adds nothing to the logged
// counts.
TEST(RecurringInvalidation, CausesInByteOrderWithTheirUnits) {
  json::value index = store::serialize(waste::empty_unit_index());
  auto& log = index.at("rebuild_log").as_object();
  // A log key holding a number instead of an array is passed over without a record.
  log["skipped"] = 3;
  for (const char* cause : {"target", "environment", "compiler", "build-script-input"}) {
    json::array entries;
    for (int i = 0; i < 8; ++i) {
      json::object entry{{"reason", cause}, {"cost_ns", 1'000'000'000}};
      // The first entry of each cause has no unit; the others name u1 to u7.
      if (i != 0) entry["unit"] = "u" + std::to_string(i % 8);
      entries.push_back(std::move(entry));
    }
    // A non-object entry after the eight is not counted: the evidence still reports 8 rebuilds and
    // 8.00s.
    entries.push_back(7);
    log[cause] = std::move(entries);
  }
  auto records =
      recommend::recurring_invalidation(report_by_reason({{"new", {{"units", 1}}}}), store::parse_unit_index(index));
  std::vector<std::string> ids;
  for (const auto& r : records) ids.emplace_back(r.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "rec:recurring-invalidation:build-script-input", "rec:recurring-invalidation:compiler",
                     "rec:recurring-invalidation:environment", "rec:recurring-invalidation:target"}));
  // The entry without a unit gives the empty text once; six names at most.
  EXPECT_EQ(records[0].at("evidence").at(1), "affected: , u1, u2, u3, u4, u5");
  EXPECT_EQ(records[0].at("evidence").at(2), "typical cause: a build script whose inputs change on every build");
  EXPECT_EQ(records[1].at("evidence").at(2),
            "typical cause: alternating toolchains or targets in one target directory");
  EXPECT_EQ(records[0].at("evidence").at(0), "8 rebuild(s) with this cause across recent runs, costing 8.00s");

  // Damaged indexes (null, an array, or a rebuild_log that is an array or a number) parse without
  // throwing and yield no records.
  for (const json::value& damaged : {json::value(nullptr), json::value(json::array{}),
                                     json::value({{"rebuild_log", json::array{}}}), json::value({{"rebuild_log", 1}})})
    EXPECT_TRUE(recommend::recurring_invalidation(report_by_reason({{"target", {{"units", 9}}}}),
                                                  store::parse_unit_index(damaged))
                    .empty());
}

// Builds one artifacts entry with a fixed plan of 3 groups stale for 14 days. allocated_bytes
// defaults to 1024, and every member may be any JSON value.
json::value directory(json::value root, json::value candidate, json::value allocated = 1024) {
  return {{"root", root},
          {"allocated_bytes", allocated},
          {"gc_plan", {{"candidate_bytes", candidate}, {"candidate_groups", 3}, {"stale_days", 14}}}};
}

// 268,435,456 bytes is 256 MiB and qualifies; one byte less does not. Candidate bytes given as
// text, as a negative number or as a double such as 3e9 give nothing. So do non-object entries, a
// gc_plan that is no object, and artifacts that are no array.
TEST(StaleArtifacts, QualifiesFrom256MiB) {
  struct Case {
    json::value artifacts;
    std::size_t records;
  };
  const Case cases[] = {
      {json::array{directory("/b", 268'435'456)}, 1},
      {json::array{directory("/b", 268'435'455)}, 0},
      {json::array{directory("/b", "268435456"), directory("/b", -1), directory("/b", 3e9), 5, nullptr}, 0},
      {json::array{{{"root", "/b"}, {"gc_plan", 1}}}, 0},
      {json::object{{"root", "/b"}}, 0},
      {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recommend::stale_artifacts({{"artifacts", c.artifacts}}).size(), c.records)
        << json::serialize(c.artifacts);

  // Two entries for the same root give two records with the same id, built from the first eight
  // hex digits of the root's SHA-256. A null allocated size shows as 0 B.
  auto records = recommend::stale_artifacts(
      {{"artifacts", json::array{directory("/b", 268'435'456, nullptr), directory("/b", 1ull << 30)}}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("id"), json::value("rec:stale-artifacts:" + util::sha256_hex("/b").substr(0, 8)));
  EXPECT_EQ(records[1].at("id"), records[0].at("id"));
  // The title shows the candidate bytes in MiB with one decimal.
  EXPECT_EQ(records[0].at("title"), "256.0 MiB of stale build output can be reclaimed");
  EXPECT_EQ(records[0].at("evidence"),
            (json::array{"3 group(s) are rebuildable and unused for more than 14 days", "directory total: 0 B"}));
  // The reclaimable bytes equal the plan's candidate bytes, here 1 << 30.
  EXPECT_EQ(
      json::serialize(records[1].at("impact")),
      R"({"kind":"measured","reclaimable_bytes":1073741824,"basis":"allocated bytes of the candidate groups in the dry-run plan"})");
  EXPECT_EQ(records[1].at("impacted_scenarios"), json::array{"storage"});
  EXPECT_EQ(records[1].at("category"), "storage");
  EXPECT_EQ(records[1].at("effort"), "low");
  // A directory without a root hashes the empty text.
  auto rootless = recommend::stale_artifacts({{"artifacts", json::array{directory(nullptr, 1ull << 30)}}});
  EXPECT_EQ(rootless.at(0).at("id"), json::value("rec:stale-artifacts:" + util::sha256_hex("").substr(0, 8)));
}

}  // namespace
