// The run report's build-script rows: what the writer puts down reads back
// the same, in the member order readers rely on, and damaged rows read
// leniently, keeping what a reader shows as it stands.

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

store::BuildScriptRow ran_row() {
  store::BuildScriptRow row;
  row.run_dir = "/b/build/foo-1";
  row.ran_in_session = true;
  row.started_wall_ns = 18446744073709551615u;
  row.duration_ns = 300;
  row.duration_evidence = "mtimes";
  row.has_rerun_directives = true;
  row.rerun_if_changed = 2;
  row.rerun_if_changed_sample = {"build.rs", "src"};
  row.rerun_if_env_changed = json::array{"CC"};
  row.link_directives = 1;
  row.other_directives = 4;
  row.generated_output_bytes = 4096;
  row.package = "foo";
  row.version = "0.1.0";
  row.source = "path";
  row.compile_ns = 5;
  row.unit_id = "unit:run:foo-1";
  row.state = "observed";
  row.history = json::object{{"runs", 1}, {"total_ns", 300}, {"runs_without_directives", 0}};
  return row;
}

TEST(BuildScriptRows, ReadBackWhatTheyWroteInTheFileOrder) {
  store::BuildScriptRow not_run;
  not_run.state = "not-run";
  const std::vector<store::BuildScriptRow> rows = {ran_row(), not_run};
  EXPECT_EQ(util::json_compact(store::serialize(rows)),
            R"([{"run_dir":"/b/build/foo-1","ran_in_session":true,"started_wall_ns":18446744073709551615,)"
            R"("duration_ns":300,"duration_evidence":"mtimes","has_rerun_directives":true,"rerun_if_changed":2,)"
            R"("rerun_if_changed_sample":["build.rs","src"],"rerun_if_env_changed":["CC"],"link_directives":1,)"
            R"("other_directives":4,"generated_output_bytes":4096,"package":"foo","version":"0.1.0",)"
            R"("source":"path","compile_ns":5,"unit_id":"unit:run:foo-1","state":"observed",)"
            R"("history":{"runs":1,"total_ns":300,"runs_without_directives":0}},)"
            // A script that did not run in the session has no unit.
            R"({"run_dir":"","ran_in_session":false,"started_wall_ns":0,"duration_ns":null,)"
            R"("duration_evidence":"","has_rerun_directives":false,"rerun_if_changed":null,)"
            R"("rerun_if_changed_sample":[],"rerun_if_env_changed":[],"link_directives":0,"other_directives":0,)"
            R"("generated_output_bytes":null,"package":"","version":"","source":"","compile_ns":null,)"
            R"("state":"not-run","history":null}])");

  // Through the file's text, inside a report, as a reader meets it.
  store::RunReport report;
  report.build_scripts = rows;
  const auto text = util::json_compact(store::serialize(report));
  EXPECT_EQ(store::build_scripts_of(json::parse(text)), rows);
  EXPECT_EQ(store::parse_run_report(json::parse(text)).build_scripts, rows);
}

TEST(BuildScriptRows, DamagedRowsReadLeniently) {
  struct Case {
    const char* stored;
    std::function<void(std::vector<store::BuildScriptRow>&)> expect;  // applied to no rows
  };
  const Case cases[] = {
      {"null", [](std::vector<store::BuildScriptRow>&) {}},
      {R"({"0":{"state":"observed"}})", [](std::vector<store::BuildScriptRow>&) {}},
      // Rows keep their place; counts and flags of another type are absent,
      // the shown count and every variable as the file holds them.
      {R"([1,{"ran_in_session":"true","started_wall_ns":-1,"duration_ns":1.5,"rerun_if_changed":"zz",)"
       R"("rerun_if_changed_sample":["a",2],"rerun_if_env_changed":[3,"B"],"link_directives":"1",)"
       R"("unit_id":4,"history":[1]}])",
       [](std::vector<store::BuildScriptRow>& rows) {
         store::BuildScriptRow row;
         row.rerun_if_changed = "zz";
         row.rerun_if_changed_sample = {"a"};
         row.rerun_if_env_changed = json::array{3, "B"};
         row.history = json::array{1};
         rows = {store::BuildScriptRow{}, row};
       }},
  };
  for (const auto& c : cases) {
    std::vector<store::BuildScriptRow> expected;
    c.expect(expected);
    EXPECT_EQ(store::build_scripts_of(json::value{{"build_scripts", json::parse(c.stored)}}), expected) << c.stored;
  }
}

}  // namespace
