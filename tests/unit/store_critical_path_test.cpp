// The run report's critical path: each step keeps its member order through a
// write and a read inside a report, and a damaged path reads leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

TEST(CriticalPathRecord, ReadsBackWhatItWroteInTheFileOrder) {
  store::RunReport report;
  report.critical_path = {{"unit:a", "a@1.0.0", "proc-macro", "compiled", 18446744073709551615u, "observed"},
                          {"unit:b", "b", "bin", "failed", std::nullopt, "modeled"}};
  const auto written = store::serialize(report);
  EXPECT_EQ(util::json_compact(written.at("critical_path")),
            R"([{"unit_id":"unit:a","package":"a@1.0.0","kind":"proc-macro","freshness":"compiled",)"
            R"("duration_ns":18446744073709551615,"edge_confidence":"observed"},)"
            R"({"unit_id":"unit:b","package":"b","kind":"bin","freshness":"failed","duration_ns":null,)"
            R"("edge_confidence":"modeled"}])");
  const auto reread = json::parse(util::json_compact(written));
  EXPECT_EQ(store::critical_path_of(reread), report.critical_path);
  EXPECT_EQ(store::parse_run_report(reread).critical_path, report.critical_path);
}

TEST(CriticalPathRecord, DamagedOrOlderPathsReadLeniently) {
  struct Case {
    const char* path;
    // The steps as the reread path writes them.
    const char* steps;
  };
  const char* kTwoEmptySteps =
      R"([{"unit_id":"","package":"","kind":"","freshness":"","duration_ns":null,"edge_confidence":""},)"
      R"({"unit_id":"","package":"","kind":"","freshness":"","duration_ns":null,"edge_confidence":""}])";
  const Case cases[] = {
      {"null", "[]"},
      {R"({"unit_id":"a"})", "[]"},
      // Elements that are no objects stay steps that say nothing.
      {R"([1,null])", kTwoEmptySteps},
      // Members of the wrong type are absent; a fraction or a negative duration is unmeasured.
      {R"([{"unit_id":7,"package":["a"],"duration_ns":1.5},{"kind":null,"duration_ns":-3}])", kTwoEmptySteps},
      {R"([{"unit_id":"u","duration_ns":4}])",
       R"([{"unit_id":"u","package":"","kind":"","freshness":"","duration_ns":4,"edge_confidence":""}])"},
  };
  for (const auto& c : cases) {
    const auto path = store::parse_critical_path(json::parse(c.path));
    EXPECT_EQ(util::json_compact(store::serialize(path)), c.steps) << c.path;
  }
}

}  // namespace
