// The section query of `zelko analyze`: parsing, matching, ordering and the
// limit per record list, over small run reports.

#include <random>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "query.hpp"

namespace {

namespace json = boost::json;

// Each case's error is the whole expected message, or empty when parsing must succeed.
TEST(SectionQuery, ParsingAndItsMessages) {
  struct Case {
    std::vector<std::string> filters;
    std::optional<std::string> sort;
    std::optional<std::uint64_t> limit;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {{"kind"}, {}, {}, "--filter expects KEY=VALUE, got kind"},
      {{"a=b", "c"}, {}, {}, "--filter expects KEY=VALUE, got c"},
      {{}, "a:b:desc", {}, "--sort direction must be asc or desc, got b:desc"},
      {{}, "a:", {}, "--sort direction must be asc or desc, got "},
      {{}, "a:ASC", {}, "--sort direction must be asc or desc, got ASC"},
      {{}, {}, 0, "--limit must be at least 1"},
      // The filter's error comes first.
      {{"x"}, "a:up", 0, "--filter expects KEY=VALUE, got x"},
      {{"=", "k=v=w"}, "a:asc", 1, ""},
  };
  for (const auto& c : cases) {
    auto query = query::parse_section_query(c.filters, c.sort, c.limit);
    if (c.error.empty())
      ASSERT_TRUE(query) << query.error().message;
    else
      EXPECT_EQ(query ? "" : query.error().message, c.error);
  }
  auto query = query::parse_section_query({"=", "k=v=w"}, "a:asc", 1);
  // A filter is split at its first '=': "k=v=w" gives key "k" and value "v=w", and "=" gives an
  // empty key and value.
  EXPECT_EQ(query->filters, (std::vector<query::Filter>{{"", ""}, {"k", "v=w"}}));
  EXPECT_EQ(query->sort_direction, query::SortDirection::Ascending);
  // Filters are joined back as given, with ", " between them.
  EXPECT_EQ(query::join_field_names(*query), "=, k=v=w");
  // A sort field with no colon leaves the direction unspecified; each field's kind then picks the
  // default order.
  EXPECT_EQ(query::parse_section_query({}, "a", {})->sort_direction, query::SortDirection::Unspecified);
}

TEST(SectionQuery, ValueMatching) {
  struct Case {
    const char* value;
    const char* filter;
    bool matches;
  };
  // Booleans match only their literal. Numbers compare by value, so "1e3" and "1000.0" match 1000.
  // Strings match exactly and case-sensitively, and "1" as a string does not match 1.0. Null and
  // objects never match. An array matches if any element does, nested arrays included.
  const Case cases[] = {
      {"true", "true", true},  {"true", "1", false},     {"false", "false", true},     {"1000", "1000", true},
      {"1000", "1e3", true},   {"1000", "1000.0", true}, {"1000", "1000x", false},     {"-5", "-5.0", true},
      {"2.5", "2.5", true},    {"\"a\"", "a", true},     {"\"a\"", "A", false},        {"\"1\"", "1.0", false},
      {"null", "null", false}, {"{}", "{}", false},      {"[\"x\",\"y\"]", "y", true}, {"[[\"z\"]]", "z", true},
      {"[]", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query::value_matches(json::parse(c.value), c.filter), c.matches) << c.value << " ~ " << c.filter;
}

std::vector<std::string> ids(const json::value& report, const char* list = "units") {
  std::vector<std::string> out;
  // Records are read in the list's current order; at() throws for a record without "id".
  for (const auto& record : report.at(list).as_array()) out.emplace_back(record.at("id").as_string());
  return out;
}

TEST(SectionQuery, SortingOrdersNumbersLargestFirstTextsAscendingAndNullsLast) {
  const json::value report = json::parse(R"({"units": [
      {"id": "a", "duration_ns": 5, "package": "zeta"},
      {"id": "b", "package": "alpha"},
      {"id": "c", "duration_ns": 9, "package": "mu"},
      {"id": "d", "duration_ns": 5, "package": null},
      {"id": "e", "duration_ns": 1, "package": "alpha"}]})");
  struct Case {
    const char* sort;
    std::vector<std::string> order;
  };
  // Numbers default to largest first and texts to ascending. Null and missing values stay last in
  // either direction. Ties keep their order: a and d (both 5) stay a, d both ways, and b before e
  // for "alpha" even under desc.
  const Case cases[] = {
      {"duration_ns", {"c", "a", "d", "e", "b"}},      {"duration_ns:asc", {"e", "a", "d", "c", "b"}},
      {"duration_ns:desc", {"c", "a", "d", "e", "b"}}, {"package", {"b", "e", "c", "a", "d"}},
      {"package:desc", {"a", "c", "b", "e", "d"}},
  };
  for (const auto& c : cases) {
    // apply_section_query reorders the report in place, so each case works on a copy.
    json::value copy = report;
    auto query = query::parse_section_query({}, c.sort, {});
    // The section name selects the list: "timing" sorts the top-level "units".
    ASSERT_TRUE(query::apply_section_query(*query, copy, "timing"));
    EXPECT_EQ(ids(copy), c.order) << c.sort;
  }
}

// Numbers compare as numbers and against texts as texts: the order is not
// transitive, so the sort must not rely on it.
TEST(SectionQuery, SortingAFieldOfNumbersAndTextsNeverCrashesAndKeepsEverything) {
  // The fixed seed makes every round the same on each run. Each value is an integer, a text of
  // one, a double from 0.0 to 29.9, or absent, each about one time in four.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    json::array units;
    for (int i = 0; i < 200; ++i) {
      json::object unit{{"id", std::to_string(i)}};
      switch (random() % 4) {
        case 0:
          unit["v"] = static_cast<std::int64_t>(random() % 30);
          break;
        case 1:
          unit["v"] = std::to_string(random() % 30);
          break;
        case 2:
          unit["v"] = static_cast<double>(random() % 300) / 10;
          break;
        default:
          break;
      }
      units.push_back(std::move(unit));
    }
    json::value report = {{"units", units}};
    for (const char* sort : {"v", "v:asc", "v:desc"}) {
      auto query = query::parse_section_query({}, std::string(sort), {});
      ASSERT_TRUE(query::apply_section_query(*query, report, "timing"));
      auto order = ids(report);
      ASSERT_EQ(order.size(), 200u);
      std::sort(order.begin(), order.end());
      // Sorting the ids and finding no duplicates, with all 200 still there, shows no record was
      // lost or repeated.
      EXPECT_EQ(std::unique(order.begin(), order.end()), order.end());
      // Records without the field stay last.
      const auto& sorted = report.at("units").as_array();
      bool seen_missing = false;
      for (const auto& record : sorted) {
        if (!record.as_object().contains("v"))
          seen_missing = true;
        else
          EXPECT_FALSE(seen_missing) << sort;
      }
    }
  }
  // Equal values keep the units' order.
  json::value report = json::parse(R"({"units": [{"id":"x","v":1},{"id":"y","v":"1"},{"id":"z","v":1}]})");
  // 1, "1" and 1 all compare equal (the number is compared as text with "1"), so a stable sort
  // must keep x, y, z.
  ASSERT_TRUE(query::apply_section_query(*query::parse_section_query({}, "v:asc", {}), report, "timing"));
  EXPECT_EQ(ids(report), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(SectionQuery, FiltersCountsAndTheLimitPerList) {
  const json::value report = json::parse(R"({
      "units": [{"id": "a", "on_critical_path": true, "causes": ["env", "flags"]},
                {"id": "b", "on_critical_path": false, "causes": ["env"]},
                {"id": "c", "on_critical_path": true, "causes": []}],
      "duplication": {"versions": [{"id": "v1"}, {"id": "v2"}, {"id": "v3"}, {"id": "v4"}],
                      "variants": [{"id": "w1"}, {"id": "w2"}]},
      "artifacts": [{"gc_plan": {"candidates": [{"id": "p"}, {"id": "q"}]}},
                    {"gc_plan": {"candidates": [{"id": "r"}]}}],
      "rebuilds": {"units": []}})");
  struct Case {
    const char* section;
    std::vector<std::string> filters;
    std::optional<std::uint64_t> limit;
    // The first count is the records in all the section's lists, the second those that pass the
    // filters. The limit leaves the second alone, as the {3, 3} with limit 2 shows.
    query::QueryCounts counts;
    std::vector<std::string> kept;  // of `units`, for timing
  };
  // All filters must match, so id=a and id=b together keep nothing. A filter on an array matches
  // if any element does, and 1 does not match true. Duplication has 4 plus 2 records, limited to 3
  // per list. Storage gathers the candidates of each artifact, 2 plus 1, limited to 1 each.
  const Case cases[] = {
      {"timing", {"on_critical_path=true"}, {}, {3, 2}, {"a", "c"}},
      {"timing", {"on_critical_path=1"}, {}, {3, 0}, {}},
      {"timing", {"causes=flags"}, {}, {3, 1}, {"a"}},
      {"timing", {"causes=env", "causes=flags"}, {}, {3, 1}, {"a"}},
      {"timing", {"id=a", "id=b"}, {}, {3, 0}, {}},
      {"timing", {}, 2, {3, 3}, {"a", "b"}},
      {"duplication", {}, 3, {6, 6}, {}},
      {"storage", {}, 1, {3, 3}, {}},
      // No records: no field is checked.
      {"rebuilds", {"anything=1"}, {}, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    json::value copy = report;
    auto query = query::parse_section_query(c.filters, {}, c.limit);
    auto counts = query::apply_section_query(*query, copy, c.section);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, c.counts) << c.section;
    if (std::string_view(c.section) == "timing") {
      EXPECT_EQ(ids(copy), c.kept);
    }
    if (std::string_view(c.section) == "duplication") {
      // The limit applies to each list on its own: versions drops to 3 while variants keeps both
      // of its 2.
      EXPECT_EQ(copy.at("duplication").at("versions").as_array().size(), 3u);
      EXPECT_EQ(copy.at("duplication").at("variants").as_array().size(), 2u);
    }
    if (std::string_view(c.section) == "storage") {
      for (const auto& dir : copy.at("artifacts").as_array())
        EXPECT_EQ(dir.at("gc_plan").at("candidates").as_array().size(), 1u);
    }
  }
}

TEST(SectionQuery, UnknownSectionsAndFields) {
  json::value report = json::parse(R"({"units": [{"id": "a", "kind": "lib"}, {"id": "b", "role": "host"}]})");
  auto sorted = query::parse_section_query({}, "nope", {});
  // A section with no record lists refuses any query. The message names every section that has
  // lists.
  EXPECT_EQ(query::apply_section_query(*sorted, report, "codegen").error().message,
            "`zelko analyze codegen` has no list of records to filter, sort or limit; sections that have: timing, "
            "rebuilds, duplication, scripts, proc-macros, storage, recommendations");
  EXPECT_EQ(query::apply_section_query(*sorted, report, "timing").error().message,
            "the records of `timing` have no field `nope`; they have: id, kind, role");
  auto filtered = query::parse_section_query({"kinds=lib"}, "nope", {});
  // With both a filter key and a sort field unknown, the filter's key is the one reported.
  EXPECT_EQ(query::apply_section_query(*filtered, report, "timing").error().message,
            "the records of `timing` have no field `kinds`; they have: id, kind, role");
}

// A section's lists differ in their fields: a field of any of them is known,
// and the message names the fields of all of them.
TEST(SectionQuery, ASectionsListsShareOneSetOfFields) {
  json::value report = json::parse(R"({"duplication": {
      "versions": [{"package": "a"}, {"package": "b"}],
      "variants": [{"package": "c", "total_time_ns": 1}, {"package": "d", "total_time_ns": 5}]}})");
  auto sorted = query::parse_section_query({}, "total_time_ns", {});
  // versions lacks total_time_ns entirely, yet the field is accepted because variants has it.
  // Variants sort largest first, so d comes before c, and versions keeps its order.
  ASSERT_TRUE(query::apply_section_query(*sorted, report, "duplication"));
  EXPECT_EQ(report.at("duplication").at("variants").at(0).at("package"), "d");
  EXPECT_EQ(report.at("duplication").at("versions").at(0).at("package"), "a");
  auto unknown = query::parse_section_query({}, "nope", {});
  EXPECT_EQ(query::apply_section_query(*unknown, report, "duplication").error().message,
            "the records of `duplication` have no field `nope`; they have: package, total_time_ns");
}

}  // namespace
