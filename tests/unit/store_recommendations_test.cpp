// The run report's recommendations: a record keeps its member order (the
// rule's own members after `remediation`, the score last) through a write
// and a read, and a damaged record reads leniently, keeping what a
// remediation hands on as it stands.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json_members.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

using testing_support::member_names;

store::Recommendation full_record() {
  store::Recommendation r;
  r.id = "rec:cache-strategy:incremental-vs-sccache";
  r.rule = "cache_strategy_choice";
  r.category = "cache";
  r.title = "Incremental compilation and sccache compete";
  r.status = "detected";
  r.evidence = {"2 unit(s) were compiled incrementally", "workload class: ci"};
  r.impacted_scenarios = {"small-edit", "clean"};
  r.confidence = "high";
  r.risk = "low";
  r.effort = "medium";
  r.impact.kind = "measured";
  r.impact.avoidable_time_ns = 18446744073709551615u;
  r.impact.basis = "one script run";
  r.verification = "zelko experiment";
  r.compatibility = "slower edits";
  r.remediation = "safe";
  r.tradeoff = json::object{{"debugging", "less"}};
  r.alternatives = std::vector<store::RecommendationAlternative>{
      {"disable-incremental", "set incremental = \"off\"", "runners", std::nullopt, "[incremental]\nci = \"off\"\n"},
      {"keep-incremental", "keep it", "a developer", "local-dev", std::nullopt}};
  r.choice = "pick one";
  r.score = 3.0;
  return r;
}

TEST(RecommendationRecord, ReadsBackWhatItWroteInTheFileOrder) {
  store::Recommendation bare;
  bare.id = "rec:x";
  bare.impact.kind = "unknown";
  bare.impact.basis = "nothing measured";

  const std::vector<std::string> common = {
      "id",         "rule", "category", "title",  "status",       "evidence",      "impacted_scenarios",
      "confidence", "risk", "effort",   "impact", "verification", "compatibility", "remediation"};
  auto with = [&](std::vector<std::string> extra) {
    auto names = common;
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
  };
  const auto full = full_record();
  const auto written = store::serialize(std::vector<store::Recommendation>{full, bare});
  EXPECT_EQ(member_names(written.at(0).as_object()), with({"tradeoff", "alternatives", "choice", "score"}));
  EXPECT_EQ(member_names(written.at(1).as_object()), common);
  EXPECT_EQ(util::json_compact(written.at(0).at("impact")),
            R"({"kind":"measured","avoidable_time_ns":18446744073709551615,"basis":"one script run"})");
  EXPECT_EQ(util::json_compact(written.at(1).at("impact")), R"({"kind":"unknown","basis":"nothing measured"})");
  EXPECT_EQ(util::json_compact(written.at(0).at("alternatives")),
            R"([{"id":"disable-incremental","action":"set incremental = \"off\"","suits":"runners",)"
            R"("default_for":null,"config":"[incremental]\nci = \"off\"\n"},)"
            R"({"id":"keep-incremental","action":"keep it","suits":"a developer","default_for":"local-dev"}])");
  // A whole score keeps its fraction in the file.
  EXPECT_NE(util::json_pretty(written.at(0)).find("\"score\": 3.0\n"), std::string::npos);

  // Through the file's text, as a reader meets it, inside a report.
  const auto text = util::json_compact(json::object{{"recommendations", written}});
  const auto reread = store::recommendations_of(json::parse(text));
  EXPECT_EQ(reread, (std::vector<store::Recommendation>{full, bare}));
  EXPECT_EQ(util::json_compact(store::serialize(reread)), util::json_compact(written));
}

TEST(RecommendationRecord, DamagedOrOlderRecordsReadLeniently) {
  struct Case {
    const char* record;
    // What the reread record writes.
    const char* written;
  };
  const char* kEmpty = R"({"id":null,"rule":"","category":"","title":"","status":"","evidence":[],)"
                       R"("impacted_scenarios":[],"confidence":"","risk":"","effort":"","impact":{"kind":null,)"
                       R"("basis":""},"verification":null,"compatibility":null,"remediation":null})";
  const Case cases[] = {
      {"null", kEmpty},
      {"[1]", kEmpty},
      {R"({"evidence":"x","impacted_scenarios":{},"impact":[],"alternatives":"none","score":"9"})", kEmpty},
      // What a remediation hands on and what a renderer shows as it stands keeps its value; other texts of another
      // type are empty, amounts that are no unsigned numbers absent.
      {R"({"id":7,"rule":7,"evidence":[1,"b",null],"impacted_scenarios":["clean",2],"risk":["low"],)"
       R"("impact":{"kind":5,"avoidable_time_ns":-1,"reclaimable_bytes":2.5,"basis":3},)"
       R"("verification":false,"remediation":{"class":"safe"},"tradeoff":null,)"
       R"("alternatives":[3,{"id":4,"action":"a","default_for":1,"config":2}],"choice":1,"score":0})",
       R"({"id":7,"rule":"","category":"","title":"","status":"","evidence":[1,"b",null],)"
       R"("impacted_scenarios":["clean"],"confidence":"","risk":"","effort":"","impact":{"kind":null,"basis":""},)"
       R"("verification":false,"compatibility":null,"remediation":{"class":"safe"},"tradeoff":null,)"
       R"("alternatives":[{"id":null,"action":"","suits":"","default_for":null},)"
       R"({"id":4,"action":"a","suits":"","default_for":null}],"score":0.0})"},
  };
  for (const auto& c : cases) {
    const auto record = store::parse_recommendation(json::parse(c.record));
    EXPECT_EQ(util::json_compact(store::serialize(record)), c.written) << c.record;
  }
  // A list that is no array holds no recommendations; every element of one is a record.
  EXPECT_TRUE(store::recommendations_of(json::parse(R"({"recommendations":{"id":"x"}})")).empty());
  EXPECT_TRUE(store::recommendations_of(json::parse("[]")).empty());
  EXPECT_EQ(store::recommendations_of(json::parse(R"({"recommendations":[3,{"id":"x"}]})")).size(), 2u);
}

}  // namespace
