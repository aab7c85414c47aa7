// The run report's dependency edges: each keeps its member order through a
// write and a read of the report, and a damaged list reads leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Two edges are written inside a whole report. The pinned text fixes the member order from, to,
// kind, confidence, evidence, and an empty evidence still writes "".
TEST(EdgeRecord, ReadsBackWhatItWroteInTheFileOrder) {
  store::RunReport report;
  report.edges = {{"unit:a", "unit:b", "metadata", "observed", "rustc --extern argument"},
                  {"unit:c", "unit:b", "link", "inferred", ""}};
  const auto written = store::serialize(report);
  EXPECT_EQ(util::json_compact(written.at("edges")),
            R"([{"from":"unit:a","to":"unit:b","kind":"metadata","confidence":"observed",)"
            R"("evidence":"rustc --extern argument"},)"
            R"({"from":"unit:c","to":"unit:b","kind":"link","confidence":"inferred","evidence":""}])");
  const auto text = util::json_compact(written);
  const auto reread = store::parse_run_report(json::parse(text));
  EXPECT_EQ(reread.edges, report.edges);
  // Writing the reread report gives the first text byte for byte, so a full round trip loses or
  // reorders nothing anywhere in the report.
  EXPECT_EQ(util::json_compact(store::serialize(reread)), text);
}

// Anything but an array reads as no edges. A non-object element becomes a default edge in its
// place. A member of the wrong type, such as an array, null or a number, reads as "", and an
// unknown member like "extra" is ignored.
TEST(EdgeRecord, DamagedOrOlderEdgesReadLeniently) {
  struct Case {
    const char* edges;
    std::vector<store::Edge> expected;
  };
  const Case cases[] = {
      {"null", {}},
      {R"({"from":"a"})", {}},
      {R"([1,{"from":"a","to":["b"],"kind":null,"confidence":3}])", {{}, {"a", "", "", "", ""}}},
      {R"([{"to":"b","evidence":"why","extra":1}])", {{"", "b", "", "", "why"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(store::parse_edges(json::parse(c.edges)), c.expected) << c.edges;
}

}  // namespace
