// A run's recommendations from hand-built run reports: the record and its
// score, the ranking, each producer's trigger at its threshold and one below,
// and members of every wrong type (each gives its fixed result, never a crash).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "recommend/duplication_rules.hpp"
#include "recommend/recommend.hpp"
#include "recommend/recommendation.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "view.hpp"

namespace {

namespace json = boost::json;

// Throws on malformed text, so a bad literal in a case table fails the test at once.
json::value parse(std::string_view text) { return json::parse(text); }

// Sets the member at a dotted path ("a.b.0.c", numbers index arrays),
// creating objects on the way.
void set_path(json::value& root, std::string_view dotted, json::value value) {
  // Each pass takes the segment before the next dot. On an array the segment is parsed as an
  // index, and at() throws when it is out of range, so array elements must already exist. On
  // anything else the member is looked up or inserted.
  json::value* current = &root;
  while (true) {
    const auto dot = dotted.find('.');
    const std::string name(dotted.substr(0, dot));
    json::value* next;
    if (current->is_array())
      next = &current->as_array().at(std::stoul(name));
    else {
      // A scalar, null or other non-object on the way is replaced by an empty object, which drops
      // its old value, so a path through it still lands.
      if (!current->is_object()) *current = json::object();
      next = &current->as_object()[name];
    }
    if (dot == std::string_view::npos) {
      *next = std::move(value);
      return;
    }
    current = next;
    dotted.remove_prefix(dot + 1);
  }
}

// The member at a dotted path whose numbers index arrays, or null.
const json::value* at_path(const json::value& root, std::string_view dotted) {
  // Walks like set_path but changes nothing. A missing member, an index past the end or a step
  // into a scalar ends with null, and a non-numeric segment on an array makes stoul throw.
  const json::value* current = &root;
  while (current) {
    const auto dot = dotted.find('.');
    const std::string name(dotted.substr(0, dot));
    if (const auto* array = current->if_array()) {
      const auto index = std::stoul(name);
      current = index < array->size() ? &(*array)[index] : nullptr;
    } else {
      current = current->is_object() ? current->as_object().if_contains(name) : nullptr;
    }
    if (dot == std::string_view::npos) return current;
    dotted.remove_prefix(dot + 1);
  }
  return nullptr;
}

json::array recommendations_of(const json::value& report) {
  // Builds the list from the report with an empty unit index, so logged rebuild history
  // contributes nothing here.
  return recommend::build_recommendations(report, store::UnitIndex{});
}

std::vector<std::string> ids_of(const json::array& list) {
  std::vector<std::string> ids;
  for (const auto& record : list) ids.emplace_back(util::json_str_field(record, "id"));
  return ids;
}

std::vector<std::string> member_names(const json::value& record) {
  std::vector<std::string> names;
  // Keeps the object's member order, which lets the tests check the order in which records lay out
  // their members.
  for (const auto& member : record.as_object()) names.emplace_back(member.key());
  return names;
}

const json::value* find_rule(const json::array& list, std::string_view rule) {
  for (const auto& record : list)
    if (util::json_str_field(record, "rule") == rule) return &record;
  return nullptr;
}

std::vector<std::string> evidence_of(const json::value& record) {
  std::vector<std::string> lines;
  // as_string throws when an evidence line is not text, which fails the test rather than skipping
  // the line.
  for (const auto& line : record.at("evidence").as_array()) lines.emplace_back(line.as_string());
  return lines;
}

// A report in which every producer built here has one trigger.
json::value full_report() {
  // Worked values behind the expectations: sccache served 5 of 20 cacheable requests (22 minus 2
  // non-cacheable), and serde_derive takes 4 s of a 10 s critical path, which is 40%. Linking
  // takes 2 s of 8 s unit time, 25%. The two development rows give 12 + 30 = 42 dependency units
  // and 1 + 2 = 3 s, and the build script ran 3 times for 4.5 s. Rebuilds and artifacts are null,
  // and no record for them is expected.
  return parse(R"({
    "policy": {"workload": "ci", "incremental": {"sccache_conflict": true, "observed": {"units_incremental": 4}}},
    "metrics": {"critical_path_ns": 10000000000, "sum_unit_time_ns": 8000000000},
    "cache": {"hits": 5, "misses": 15, "non_cacheable": 2, "requests": 22, "lookup_time_ns": 1500000,
              "write_time_ns": 2500000000},
    "critical_path": [{"unit_id": "u1", "package": "app", "kind": "lib", "duration_ns": 1000000000},
                      {"unit_id": "u2", "package": "serde_derive", "kind": "proc-macro", "duration_ns": 4000000000}],
    "critical_path_model": {"completeness": "observed"},
    "rebuilds": null,
    "duplication": {
      "versions": [{"state": "separate-sources", "name": "arrayvec", "versions": [
        {"version": "0.7.2", "source": "registry+https://github.com/rust-lang/crates.io-index",
         "required_by": ["app", "tiny"], "observed_compile_ns": 3000000000},
        {"version": "0.7.2", "source": null, "required_by": ["app"], "observed_compile_ns": 5000000000}]}],
      "variants": [{"causes": ["feature-set"], "package": "serde", "version": "1.0.0", "variants": [
        {"features": ["std"], "dependents": ["a"], "dur_ns": 4000000000},
        {"features": ["std", "derive"], "dependents": ["b", "c"], "dur_ns": 4000000000}]}]},
    "build_scripts": [{"state": "over-invalidating-candidate", "package": "probe", "duration_ns": 1500000000,
                       "history": {"runs": 3, "total_ns": 4500000000}}],
    "codegen": {
      "settings": [{"settings": {"class": "development", "debuginfo": "full"}, "dependency_units": 12, "time_ns": 1000000000},
                   {"settings": {"class": "development", "debuginfo": "2"}, "dependency_units": 30, "time_ns": 2000000000}],
      "linking": {"linking_unit_time_ns": 2000000000, "units": [{"linker": "platform default"}]}},
    "artifacts": null
  })");
}

// The expected scores imply these rules. At high confidence with low risk and effort, a measured
// second counts 1 and a GiB counts 5, summed, so 1 s plus 1 GiB gives 6. Medium confidence scales
// by 0.6 (1 GiB gives 3.0), and medium risk by a further 0.5 (4 s gives 1.2). High risk with high
// effort together divide by 16: u64-max ns is about 18,446,744,073.7 s, giving 1152921504.607.
// Results round to three decimals, so 0.1234 s gives 0.123 and 0.1236 s gives 0.124.
TEST(Recommendations, ScoreOfTheWorkedValuesAndTheirRounding) {
  struct Case {
    const char* impact;
    const char* confidence;
    const char* risk;
    const char* effort;
    double stored;
  };
  // An unknown or missing kind, or an impact that is no object, scores 0.05. A negative or text
  // saving scores 0.0.
  const Case cases[] = {
      {R"({"kind":"measured","avoidable_time_ns":4000000000})", "medium", "medium", "low", 1.2},
      {R"({"kind":"measured","reclaimable_bytes":1073741824})", "medium", "low", "low", 3.0},
      {R"({"kind":"unknown"})", "high", "low", "low", 0.05},
      // An unknown saving scores the constant whatever it claims.
      {R"({"kind":"unknown","avoidable_time_ns":900000000000})", "high", "low", "low", 0.05},
      {R"({"kind":"modeled","avoidable_time_ns":10000000000})", "low", "medium", "high", 0.188},
      {R"({"kind":"measured","avoidable_time_ns":1000000000,"reclaimable_bytes":1073741824})", "high", "low", "low", 6},
      {R"({"kind":"measured","avoidable_time_ns":123400000})", "high", "low", "low", 0.123},
      {R"({"kind":"measured","avoidable_time_ns":123600000})", "high", "low", "low", 0.124},
      // Words outside the scales leave the value as it is.
      {R"({"kind":"measured","avoidable_time_ns":2000000000})", "certain", "none", "tiny", 2.0},
      {R"({"kind":"measured","avoidable_time_ns":-5})", "high", "low", "low", 0.0},
      {R"({"kind":"measured","avoidable_time_ns":"7000000000"})", "high", "high", "high", 0.0},
      {R"({"avoidable_time_ns":7000000000})", "high", "low", "low", 0.05},
      {R"("not an impact")", "high", "low", "low", 0.05},
      {R"({"kind":"measured","avoidable_time_ns":18446744073709551615})", "high", "high", "high", 1152921504.607},
  };
  for (const auto& c : cases) {
    recommend::RecommendationFields fields;
    fields.id = "rec:x";
    fields.confidence = c.confidence;
    fields.risk = c.risk;
    fields.effort = c.effort;
    auto record = recommend::new_recommendation(std::move(fields));
    record["impact"] = parse(c.impact);
    recommend::append_score(record);
    // The score must be a double even when it is whole, and new_recommendation followed by
    // append_score must leave it as the last member.
    ASSERT_TRUE(record.at("score").is_double()) << c.impact;
    EXPECT_EQ(record.at("score").as_double(), c.stored) << c.impact << " " << c.confidence;
    EXPECT_EQ(member_names(record).back(), "score");
  }
  // The stored score reads as a floating-point number, a whole one too.
  recommend::RecommendationFields fields;
  fields.confidence = "high";
  fields.risk = "low";
  fields.effort = "low";
  fields.impact = recommend::saving_impact("measured", "reclaimable_bytes", 1073741824, "b");
  auto record = recommend::new_recommendation(std::move(fields));
  recommend::append_score(record);
  // Pretty printing keeps the double form, so a whole score shows as 5.0 rather than 5.
  EXPECT_NE(util::json_pretty(record).find("\"score\": 5.0\n"), std::string::npos) << util::json_pretty(record);
}

// Higher score comes first. Equal scores order by id bytes, so a prefix precedes its extensions, a
// non-text id precedes text, and "z" precedes the two-byte UTF-8 "é". Records whose score is null,
// missing or text come after every numeric score, 0 included, and keep their production order.
// Exact ties and non-object entries also keep their production order.
TEST(Recommendations, RankingByScoreThenIdentifierKeepsProductionOrderAmongEquals) {
  struct Case {
    const char* list;         // records in production order, each with a tag
    std::vector<int> ranked;  // their tags in ranked order
  };
  const Case cases[] = {
      {R"([{"t":0,"id":"b","score":0.1},{"t":1,"id":"a","score":0.2}])", {1, 0}},
      // Equal scores: identifiers in byte order, a prefix first, non-text first.
      {R"([{"t":0,"id":"rec:ab","score":1.0},{"t":1,"id":"rec:a","score":1.0},{"t":2,"id":7,"score":1.0}])", {2, 1, 0}},
      {R"([{"t":0,"id":"\u00e9","score":1.0},{"t":1,"id":"z","score":1.0}])", {1, 0}},
      // A record without a numeric score goes after every scored one.
      {R"([{"t":0,"id":"a","score":null},{"t":1,"id":"z","score":0},{"t":2,"id":"b"},{"t":3,"id":"c","score":"9"}])",
       {1, 0, 2, 3}},
      {R"([{"t":0,"id":"same","score":0.5},{"t":1,"id":"same","score":0.5},{"t":2,"id":"same","score":0.5}])",
       {0, 1, 2}},
      {R"([{"t":0},3,{"t":2,"score":2}])", {2, 0, 1}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    auto list = parse(c.list).as_array();
    view::sort_by_score(list);
    std::vector<int> tags;
    for (const auto& record : list) {
      const auto* tag = record.is_object() ? record.as_object().if_contains("t") : nullptr;
      // Non-object records carry no tag, so their own number less 2 is recorded, and the 3 in the
      // input reads as 1.
      tags.push_back(tag ? static_cast<int>(tag->as_int64()) : static_cast<int>(record.as_int64()) - 2);
    }
    EXPECT_EQ(tags, c.ranked) << c.list;
  }
}

TEST(Recommendations, EveryProducerOnOneReportInRankedOrder) {
  const auto list = recommendations_of(full_report());
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{
                              "rec:duplicate-versions:arrayvec",   // 3 s, 0.9
                              "rec:build-script-rerun:probe",      // 1.5 s, 0.75
                              "rec:feature-variants:serde@1.0.0",  // 4 s, 0.6
                              "rec:critical-path:u2",              // modelled 4 s, 0.15
                              "rec:cache-strategy:incremental-vs-sccache",
                              "rec:dev-debuginfo:dependencies",
                              "rec:cache:low-hit-rate",
                              "rec:linker:experiment",
                          }));
  // Every record opens with the same fourteen members in this order and ends with score, whatever
  // extra members a rule adds in between.
  for (const auto& record : list) {
    const auto names = member_names(record);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 14),
              (std::vector<std::string>{"id", "rule", "category", "title", "status", "evidence", "impacted_scenarios",
                                        "confidence", "risk", "effort", "impact", "verification", "compatibility",
                                        "remediation"}));
    EXPECT_EQ(names.back(), "score");
    EXPECT_EQ(record.at("status"), "detected");
  }
  // Rule-specific members sit between remediation and score: tradeoff for debug info, and
  // alternatives and choice for the cache strategy.
  EXPECT_EQ(member_names(*find_rule(list, "dev_dependency_debuginfo")).at(14), "tradeoff");
  const auto strategy = member_names(*find_rule(list, "cache_strategy_choice"));
  EXPECT_EQ(std::vector<std::string>(strategy.end() - 4, strategy.end()),
            (std::vector<std::string>{"remediation", "alternatives", "choice", "score"}));

  // The record `fix` applies carries the switch for the run's workload, first for CI.
  const auto& choice = *find_rule(list, "cache_strategy_choice");
  EXPECT_EQ(choice.at("remediation"), "safe");
  EXPECT_EQ(choice.at("alternatives").at(0).at("id"), "disable-incremental");
  // The config text names the run's workload, ci here, as the key set to off.
  EXPECT_EQ(choice.at("alternatives").at(0).at("config"), "[incremental]\nci = \"off\"");
  EXPECT_EQ(choice.at("alternatives").at(1).at("default_for"), "local-dev");
  // The unit count is policy.incremental.observed.units_incremental, 4 in the full report.
  EXPECT_EQ(evidence_of(choice).front(),
            "4 unit(s) were compiled incrementally while sccache was the active rustc wrapper");

  // Registry sources lose their prefix, a null source reads as a local path, and required_by is
  // joined with arrows. The closing line explains why compatible versions stay separate.
  EXPECT_EQ(evidence_of(*find_rule(list, "duplicate_dependency_versions")),
            (std::vector<std::string>{
                "0.7.2 from the registry https://github.com/rust-lang/crates.io-index is required via app -> tiny",
                "0.7.2 from a local path is required via app",
                "the versions are SemVer-compatible; Cargo keeps them apart because their sources differ"}));
  // With 3 s and 5 s observed for the two copies, the expected saving is the 3 s.
  EXPECT_EQ(find_rule(list, "duplicate_dependency_versions")->at("impact").at("avoidable_time_ns"), 3000000000u);
  EXPECT_EQ(evidence_of(*find_rule(list, "feature_variant_duplication")),
            (std::vector<std::string>{"features [std] requested by a", "features [std, derive] requested by b, c"}));
  EXPECT_EQ(find_rule(list, "feature_variant_duplication")->at("impact").at("avoidable_time_ns"), 4000000000u);
  // Both the "full" and the "2" debuginfo rows count, giving 42 units and 3.00s, reported as -C
  // debuginfo=2.
  EXPECT_EQ(evidence_of(*find_rule(list, "dev_dependency_debuginfo")).front(),
            "42 dependency unit(s) were compiled with -C debuginfo=2 (3.00s of compile time in those settings)");
  EXPECT_EQ(evidence_of(*find_rule(list, "build_script_broad_invalidation")).at(1),
            "it ran in 3 recorded build(s), 4.50s total");
  // Three recorded runs give high confidence; two give medium, as a threshold case below checks.
  EXPECT_EQ(find_rule(list, "build_script_broad_invalidation")->at("confidence"), "high");
  // The denominator is hits plus misses, 20, leaving the 2 non-cacheable requests out. The 1.5 ms
  // lookup time prints rounded as 2ms.
  EXPECT_EQ(find_rule(list, "cache_low_hit_rate")->at("title"), "sccache served 5/20 cacheable requests");
  EXPECT_EQ(evidence_of(*find_rule(list, "cache_low_hit_rate")),
            (std::vector<std::string>{"5 hits, 15 misses, 2 non-cacheable out of 22 compile requests",
                                      "cache lookups took 2ms, writes 2.50s"}));
  const auto& path = *find_rule(list, "critical_path_bottleneck");
  EXPECT_EQ(path.at("title"), "`serde_derive` is 40% of the critical path");
  EXPECT_EQ(evidence_of(path), (std::vector<std::string>{
                                   "unit duration 4.00s on a critical path of 10.00s", "critical-path model: observed",
                                   "it is a proc-macro crate: everything that uses the macro waits for it"}));
  // An observed critical-path model gives medium confidence; a partial one gives low.
  EXPECT_EQ(path.at("confidence"), "medium");
  EXPECT_EQ(find_rule(list, "linking_unit_share")->at("title"),
            "Units that link take 25% of compile time with the platform default linker");

  // Nothing to say: an empty list, also for a report that is no object.
  for (const char* empty : {"{}", "null", "[]", "\"report\"", R"({"policy":null,"codegen":[],"cache":7})"})
    EXPECT_TRUE(recommendations_of(parse(empty)).empty()) << empty;
}

// Each row changes one member of the full report; `present` says whether the
// named rule still yields its record, `check` (when given) a member of it.
struct Change {
  const char* path;
  // JSON text, parsed before it is written at path.
  const char* value;
  const char* rule;
  bool present;
  const char* member = nullptr;  // dotted path inside the record
  // JSON text for the member's expected value.
  const char* expected = nullptr;
};

// Each row starts from a fresh full report, so changes never accumulate. The expected member text
// is parsed, so it compares as JSON values rather than as strings.
void check_changes(const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    auto report = full_report();
    set_path(report, c.path, parse(c.value));
    const auto list = recommendations_of(report);
    const auto* record = find_rule(list, c.rule);
    EXPECT_EQ(record != nullptr, c.present) << c.path << " = " << c.value;
    // Absent records and rows without a member to check end here. A present record with a missing
    // member fails at the assertion below.
    if (!record || !c.member) continue;
    const auto* member = at_path(*record, c.member);
    ASSERT_NE(member, nullptr) << c.path << " = " << c.value << ": " << c.member;
    EXPECT_EQ(*member, parse(c.expected)) << c.path << " = " << c.value << ": " << c.member;
  }
}

// Critical path: 4 s against 13,333,333,333 ns is just over 30% and qualifies, while
// 13,333,333,334 ns puts it under, and 1,999,999,999 ns fails the 2 s floor. Percentages are cut,
// not rounded: 4 of 6 s shows 66%, and u64-max ns over 10 s shows 184467440737%. A u64-max path
// gives no record. With equal durations the record still names u2, and a replacing unit with no
// unit_id gets an id ending at the colon.
TEST(Recommendations, CodegenAndCriticalPathThresholds) {
  // Linking: 2 s against 8,000,000,001 ns of unit time falls under a quarter. An empty units list
  // still qualifies, but lld, a missing linker or null units do not, and u64-max linking time over
  // 8 s shows 230584300921%. Debug info: changing row 0's debuginfo, or changing row 1's debuginfo
  // to the number 2, its class or its units to 0, removes that row and leaves the other's units. A
  // u64-max time makes the impact unknown, and a lone row with 1.0 units gives no record.
  check_changes({
      // Critical path: at least 2 s and at least 30 % of the path.
      {"critical_path.1.duration_ns", "2000000000", "critical_path_bottleneck", false},
      {"metrics.critical_path_ns", "6000000000", "critical_path_bottleneck", true, "title",
       R"("`serde_derive` is 66% of the critical path")"},
      {"critical_path.1.duration_ns", "3000000000", "critical_path_bottleneck", true, "impact.avoidable_time_ns",
       "3000000000"},
      {"metrics.critical_path_ns", "13333333334", "critical_path_bottleneck", false},
      {"metrics.critical_path_ns", "13333333333", "critical_path_bottleneck", true, "title",
       R"("`serde_derive` is 30% of the critical path")"},
      {"critical_path.1.duration_ns", "1999999999", "critical_path_bottleneck", false},
      {"metrics.critical_path_ns", "0", "critical_path_bottleneck", false},
      {"metrics.critical_path_ns", "null", "critical_path_bottleneck", false},
      {"critical_path", "[]", "critical_path_bottleneck", false},
      // A duration given as text counts 0.
      {"critical_path.1.duration_ns", "\"4000000000\"", "critical_path_bottleneck", false},
      {"critical_path.0.duration_ns", "4000000000", "critical_path_bottleneck", true, "id",
       R"("rec:critical-path:u2")"},
      {"critical_path.1", R"({"package":"x","duration_ns":5000000000})", "critical_path_bottleneck", true, "id",
       R"("rec:critical-path:")"},
      {"critical_path.1.kind", "\"lib\"", "critical_path_bottleneck", true, "evidence.2",
       R"("units that depend on it cannot start their own codegen-dependent work earlier")"},
      {"critical_path_model.completeness", "\"partial\"", "critical_path_bottleneck", true, "confidence", R"("low")"},
      {"metrics.critical_path_ns", "18446744073709551615", "critical_path_bottleneck", false},
      {"critical_path.1.duration_ns", "18446744073709551615", "critical_path_bottleneck", true, "title",
       R"("`serde_derive` is 184467440737% of the critical path")"},
      // Linking: at least 2 s and a quarter of the unit time, default linker only.
      {"metrics.sum_unit_time_ns", "8000000001", "linking_unit_share", false},
      {"codegen.linking.linking_unit_time_ns", "1999999999", "linking_unit_share", false},
      {"metrics.sum_unit_time_ns", "0", "linking_unit_share", false},
      {"codegen.linking.units", "[]", "linking_unit_share", true},
      {"codegen.linking.units.0.linker", "\"lld\"", "linking_unit_share", false},
      {"codegen.linking.units.0", "{}", "linking_unit_share", false},
      {"codegen.linking.units", "null", "linking_unit_share", false},
      {"codegen.linking.linking_unit_time_ns", "18446744073709551615", "linking_unit_share", true, "title",
       R"("Units that link take 230584300921% of compile time with the platform default linker")"},
      // Debug information: development rows with full debug info and dependencies.
      {"codegen.settings.0.settings.debuginfo", "\"line-tables-only\"", "dev_dependency_debuginfo", true, "evidence.0",
       R"j("30 dependency unit(s) were compiled with -C debuginfo=2 (2.00s of compile time in those settings)")j"},
      {"codegen.settings.1.settings.debuginfo", "2", "dev_dependency_debuginfo", true, "evidence.0",
       R"j("12 dependency unit(s) were compiled with -C debuginfo=2 (1.00s of compile time in those settings)")j"},
      {"codegen.settings.1.settings.class", "\"optimized\"", "dev_dependency_debuginfo", true, "evidence.0",
       R"j("12 dependency unit(s) were compiled with -C debuginfo=2 (1.00s of compile time in those settings)")j"},
      {"codegen.settings.1.dependency_units", "0", "dev_dependency_debuginfo", true, "evidence.0",
       R"j("12 dependency unit(s) were compiled with -C debuginfo=2 (1.00s of compile time in those settings)")j"},
      {"codegen.settings.1.time_ns", "18446744073709551615", "dev_dependency_debuginfo", true, "impact.kind",
       R"("unknown")"},
      {"codegen.settings", R"([{"settings":{"class":"development","debuginfo":"full"},"dependency_units":1.0}])",
       "dev_dependency_debuginfo", false},
      {"codegen", "[]", "dev_dependency_debuginfo", false},
  });
}

TEST(Recommendations, CompilerCacheThresholds) {
  // A low hit rate needs at least 20 cacheable requests and a rate under 30%: 6 of 21 qualifies, 6
  // of 20 and 0 of 19 do not, and 0 of 20 does. A null or text count gives nothing, and without
  // request and time members the evidence reads zeros. A missing observed count reads 0, and a
  // null workload becomes local-dev in the config. local-dev puts keep-incremental first, and
  // other workload text appears verbatim.
  check_changes({
      {"cache.hits", "6", "cache_low_hit_rate", true},  // 6 of 21
      {"cache", R"({"hits":6,"misses":14})", "cache_low_hit_rate", false},
      {"cache", R"({"hits":0,"misses":19})", "cache_low_hit_rate", false},
      {"cache", R"({"hits":0,"misses":20})", "cache_low_hit_rate", true, "evidence",
       R"(["0 hits, 20 misses, 0 non-cacheable out of 0 compile requests","cache lookups took 0ms, writes 0ms"])"},
      {"cache.hits", "null", "cache_low_hit_rate", false},
      {"cache.misses", "\"15\"", "cache_low_hit_rate", false},
      {"cache", R"({"hits":18446744073709551615,"misses":18446744073709551615})", "cache_low_hit_rate", false},
      {"cache", R"({"hits":1,"misses":18446744073709551615})", "cache_low_hit_rate", true, "title",
       R"("sccache served 1/18446744073709551615 cacheable requests")"},
      // Only the JSON value true is a conflict.
      {"policy.incremental.sccache_conflict", "\"true\"", "cache_strategy_choice", false},
      {"policy.incremental.sccache_conflict", "1", "cache_strategy_choice", false},
      {"policy.incremental", "null", "cache_strategy_choice", false},
      {"policy.incremental.observed", "7", "cache_strategy_choice", true, "evidence.0",
       R"("0 unit(s) were compiled incrementally while sccache was the active rustc wrapper")"},
      {"policy.workload", "null", "cache_strategy_choice", true, "alternatives.1.config",
       R"("[incremental]\nlocal-dev = \"off\"")"},
      {"policy.workload", "\"local-dev\"", "cache_strategy_choice", true, "alternatives.0.id", R"("keep-incremental")"},
      {"policy.workload", "\"nightly-batch\"", "cache_strategy_choice", true, "alternatives.1.config",
       R"("[incremental]\nnightly-batch = \"off\"")"},
      {"policy.workload", "\"CI\"", "cache_strategy_choice", true, "evidence.2", R"("workload class: CI")"},
  });
}

// A build-script record needs the over-invalidating-candidate state in an array entry, and two
// recorded runs lower confidence to medium. A null duration makes the impact unknown with its own
// basis. A missing duration with two runs scores 0.015, and a zero duration scores 0.0. History
// that is no object reads as 0 runs and 0ms.
TEST(Recommendations, BuildScriptAndDuplicationThresholds) {
  // For versions, the necessary state gives nothing, a missing compile time makes the impact
  // unknown, malformed entries print empty fields, and required_by skips non-text names. For
  // variants, a second text cause, null causes, or a variant with empty or text dependents remove
  // the record, while a non-text cause is ignored. A null dur counts 0, and a u64-max dur still
  // leaves 4 s.
  check_changes({
      {"build_scripts.0.history.runs", "2", "build_script_broad_invalidation", true, "confidence", R"("medium")"},
      {"build_scripts.0.state", "\"observed\"", "build_script_broad_invalidation", false},
      {"build_scripts.0.state", "\"not-run\"", "build_script_broad_invalidation", false},
      {"build_scripts.0.duration_ns", "null", "build_script_broad_invalidation", true, "impact",
       R"({"kind":"unknown","basis":"the script's duration could not be measured in this run"})"},
      {"build_scripts.0", R"({"state":"over-invalidating-candidate","package":"p","history":{"runs":2}})",
       "build_script_broad_invalidation", true, "score", "0.015"},
      {"build_scripts.0.duration_ns", "0", "build_script_broad_invalidation", true, "score", "0.0"},
      {"build_scripts.0.history", "[1]", "build_script_broad_invalidation", true, "evidence.1",
       R"("it ran in 0 recorded build(s), 0ms total")"},
      {"build_scripts", R"({"0":{"state":"over-invalidating-candidate"}})", "build_script_broad_invalidation", false},
      // Versions from several sources.
      {"duplication.versions.0.state", "\"necessary\"", "duplicate_dependency_versions", false},
      {"duplication.versions.0.versions.1.observed_compile_ns", "null", "duplicate_dependency_versions", true,
       "impact.kind", R"("unknown")"},
      {"duplication.versions.0.versions.1.observed_compile_ns", "3000000000", "duplicate_dependency_versions", true,
       "impact.avoidable_time_ns", "3000000000"},
      {"duplication.versions.0.versions", "[]", "duplicate_dependency_versions", true, "evidence",
       R"(["the versions are SemVer-compatible; Cargo keeps them apart because their sources differ"])"},
      {"duplication.versions.0.versions", "{}", "duplicate_dependency_versions", true, "title",
       R"("`arrayvec` is built from 0 different sources")"},
      {"duplication.versions.0.versions.0", "\"0.7.2\"", "duplicate_dependency_versions", true, "evidence.0",
       R"(" from a local path is required via ")"},
      {"duplication.versions.0.versions.0.required_by", R"(["app",3,"x"])", "duplicate_dependency_versions", true,
       "evidence.0",
       R"("0.7.2 from the registry https://github.com/rust-lang/crates.io-index is required via app -> x")"},
      // Feature variants.
      {"duplication.variants.0.causes", R"(["feature-set","profile"])", "feature_variant_duplication", false},
      {"duplication.variants.0.causes", R"(["feature-set",5])", "feature_variant_duplication", true},
      {"duplication.variants.0.causes", "null", "feature_variant_duplication", false},
      {"duplication.variants.0.variants.1.dependents", "[]", "feature_variant_duplication", false},
      {"duplication.variants.0.variants.1.dependents", "\"b\"", "feature_variant_duplication", false},
      {"duplication.variants.0.variants", "[]", "feature_variant_duplication", true, "title",
       R"("`serde` 1.0.0 is compiled 0 times with different feature sets")"},
      {"duplication.variants.0.variants.1.dur_ns", "null", "feature_variant_duplication", true,
       "impact.avoidable_time_ns", "0"},
      {"duplication.variants.0.variants.0.dur_ns", "18446744073709551615", "feature_variant_duplication", true,
       "impact.avoidable_time_ns", "4000000000"},
      {"duplication", "\"none\"", "feature_variant_duplication", false},
  });
}

TEST(Recommendations, SourcesDescribedForPeople) {
  // Non-text sources read as a local path. A registry+ or git+ prefix becomes "the registry " or
  // "git ", and a doubled prefix is stripped too. Any other text, sparse+ included, passes through
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "a local path"},
      {"42", "a local path"},
      {R"("registry+https://index")", "the registry https://index"},
      {R"("registry+registry+x")", "the registry x"},
      {R"("registry+")", "the registry "},
      {R"("registry")", "registry"},
      {R"("git+https://host/repo#abc")", "git https://host/repo#abc"},
      {R"("git+git+ssh://h")", "git ssh://h"},
      {R"("git+")", "git "},
      {R"("sparse+https://index")", "sparse+https://index"},
      {R"("")", ""},
  };
  for (const auto& [source, text] : cases) EXPECT_EQ(recommend::describe_source(parse(source)), text) << source;
}

// Every member a producer reads, given each wrong type: never a crash, and
// the list stays ranked with a score on every record.
TEST(Recommendations, MembersOfEveryWrongTypeNeverBreakTheList) {
  // 32 paths, each replaced by each of the 10 values below, give 320 reports. Every path exists in
  // the full report, as set_path needs for array steps.
  const char* paths[] = {
      "policy",
      "policy.workload",
      "policy.incremental",
      "policy.incremental.observed.units_incremental",
      "metrics",
      "metrics.critical_path_ns",
      "metrics.sum_unit_time_ns",
      "cache",
      "cache.hits",
      "cache.lookup_time_ns",
      "critical_path",
      "critical_path.0",
      "critical_path.1.unit_id",
      "critical_path.1.package",
      "critical_path_model",
      "duplication",
      "duplication.versions",
      "duplication.versions.0",
      "duplication.versions.0.name",
      "duplication.versions.0.versions.0.version",
      "duplication.variants.0",
      "duplication.variants.0.package",
      "duplication.variants.0.variants.0.features",
      "build_scripts",
      "build_scripts.0",
      "build_scripts.0.package",
      "build_scripts.0.history.total_ns",
      "codegen",
      "codegen.settings.0",
      "codegen.settings.0.settings",
      "codegen.linking",
      "codegen.linking.units.0.linker",
  };
  // Null, a boolean, a negative integer, two doubles, text, two arrays and two objects, one of
  // them keyed like an index.
  const char* values[] = {"null", "true", "-1", "1.5", "1e3", "\"x\"", "[]", "[null,{}]", "{}", "{\"0\":1}"};
  for (const char* path : paths) {
    for (const char* value : values) {
      auto report = full_report();
      set_path(report, path, parse(value));
      const auto list = recommendations_of(report);
      for (const auto& record : list) {
        ASSERT_TRUE(record.at("score").is_double()) << path << " = " << value;
        EXPECT_TRUE(record.at("id").is_string());
      }
      // Checking adjacent pairs is enough: ranks_before must never put a record ahead of its
      // predecessor.
      for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_FALSE(view::ranks_before(list[i], list[i - 1])) << path << " = " << value;
    }
  }
}

}  // namespace
