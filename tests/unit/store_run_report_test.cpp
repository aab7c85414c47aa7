// The run report's records: what the writer puts down reads back the same,
// in the member order readers and stored files rely on, and a damaged or
// older report reads leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json_members.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

using testing_support::member_names;

// Fills a report's run with a signal, scenario and upstream objects, its metrics with a fractional
// parallelism, a maximal byte count and a zero, plus one unit, a budget result and one
// unavailability note. Members left unset, such as the metrics' critical_path_ns, show how
// defaults write.
store::RunReport sample_report() {
  store::RunReport report;
  report.run.id = "01JABCDEFGHJKMNPQRSTVWXYZ0";
  report.run.parent_session_id = std::nullopt;
  report.run.state = "completed";
  report.run.started_at = "2026-01-02T03:04:05.678Z";
  report.run.started_wall_ns = 1'700'000'000'000'000'000;
  report.run.duration_ns = 2'500'000'000;
  // The command's members are family, entry, argv_redacted, cwd_token, profile and targets.
  // targets is set to nullptr so it writes as null.
  report.run.command = {"build", "cargo", json::array{"cargo", "build"}, "$WORKSPACE", "release", nullptr};
  // The signal is set on run but is written inside run's nested "result" object, next to a
  // cargo_exit_code that stays null.
  report.run.signal = 9;
  report.run.scenario = json::object{{"name", "no-change"}};
  report.run.upstream = json::object{{"path", "/usr/bin/cargo"}, {"rule", "PATH"}};
  report.metrics.wall_time_ns = 2'500'000'000;
  report.metrics.average_parallelism = 3.25;
  report.metrics.units_compiled = 0;
  report.metrics.probe_invocations = 4;
  // This is the largest 64-bit unsigned value, which checks that a byte count keeps every digit
  // through text.
  report.metrics.artifact_allocated_bytes = 18446744073709551615u;
  report.workspace.id = "sha256:ab";
  // emplace_back adds a default unit and only its id is set. The damaged cases below check that no
  // such unit appears from bad input.
  report.units.emplace_back().id = "u1";
  report.budget.result = "not-evaluated";
  report.unavailable.set("metrics.units_fresh", "no messages");
  return report;
}

TEST(RunReportRecord, ReadsBackWhatItWroteInTheFileOrder) {
  const auto report = sample_report();
  const auto written = store::serialize(report);
  // The top-level order is pinned, all 21 members. It includes members the sample never sets, such
  // as schema_version and cache, so every member is always written.
  EXPECT_EQ(member_names(written),
            (std::vector<std::string>{
                "schema_version",  "run",         "workspace",     "toolchain",           "environment", "policy",
                "metrics",         "cache",       "critical_path", "critical_path_model", "units",       "edges",
                "rebuilds",        "duplication", "build_scripts", "proc_macros",         "codegen",     "artifacts",
                "recommendations", "budget",      "unavailable"}));
  // result sits between command and scenario, even though the sample sets signal directly on run.
  EXPECT_EQ(
      member_names(written.at("run").as_object()),
      (std::vector<std::string>{"id", "parent_session_id", "state", "started_at", "started_wall_ns", "duration_ns",
                                "command", "result", "scenario", "upstream", "wrappers", "overhead", "notes"}));
  EXPECT_EQ(util::json_compact(written.at("run").at("result")),
            R"({"cargo_exit_code":null,"signal":9,"policy":"not-evaluated"})");
  // Only the ends of the metrics order are pinned. critical_path_ns was never set, so it must
  // write null rather than 0.
  const auto& metrics = written.at("metrics").as_object();
  EXPECT_EQ(member_names(metrics).front(), "wall_time_ns");
  EXPECT_EQ(member_names(metrics).back(), "units");
  EXPECT_TRUE(metrics.at("critical_path_ns").is_null());

  // Through the file's text, as a reader meets it.
  const auto reread = store::parse_run_report(json::parse(util::json_compact(written)));
  // The reread report must equal the sample, and writing it again must give the same text.
  EXPECT_EQ(reread, report);
  EXPECT_EQ(util::json_compact(store::serialize(reread)), util::json_compact(written));
}

TEST(RunReportRecord, DamagedOrOlderReportsReadLeniently) {
  struct Case {
    const char* report;
    // What the reread record writes of its `run` and `metrics`.
    const char* run;
    const char* metrics;
  };
  // This is what an absent or unreadable run writes. id, cwd_token and profile fall to "",
  // started_wall_ns and duration_ns to 0, and state, started_at, entry, targets and the result's
  // codes to null.
  const char* kNoRun = R"({"id":"","parent_session_id":null,"state":null,"started_at":null,"started_wall_ns":0,)"
                       R"("duration_ns":0,"command":{"family":"","entry":null,"argv_redacted":null,"cwd_token":"",)"
                       R"("profile":"","targets":null},"result":{"cargo_exit_code":null,"signal":null,"policy":""},)"
                       R"("scenario":null,"upstream":null,"wrappers":null,"overhead":null,"notes":null})";
  // In the third case, id 7 reads as "", state false as null, -1 and 1.5 as 0, and family
  // ["build"] as "". cargo_exit_code "0" and signal 2.0 read as null, and all four metrics are
  // absent. In the fourth case, the maximal exit code falls out of the signed range and reads as
  // null, signal -9 stays, and parallelism 2 reads as a double and writes 2E0.
  const Case cases[] = {
      // Not a report at all.
      {"[]", kNoRun, nullptr},
      {R"({"run":"x","metrics":[1]})", kNoRun, nullptr},
      // Members of the wrong type, negative counts and fractions are absent.
      {R"({"run":{"id":7,"state":false,"started_wall_ns":-1,"duration_ns":1.5,"command":{"family":["build"]},)"
       R"("result":{"cargo_exit_code":"0","signal":2.0}},)"
       R"("metrics":{"wall_time_ns":-5,"units_compiled":"3","cpu_time_ns":1.0,"average_parallelism":"1"}})",
       kNoRun, nullptr},
      // A count past the signed range is no exit code; a whole parallelism is a number.
      {R"({"run":{"id":"r","result":{"cargo_exit_code":18446744073709551615,"signal":-9}},)"
       R"("metrics":{"wall_time_ns":18446744073709551615,"average_parallelism":2}})",
       R"({"id":"r","parent_session_id":null,"state":null,"started_at":null,"started_wall_ns":0,"duration_ns":0,)"
       R"("command":{"family":"","entry":null,"argv_redacted":null,"cwd_token":"","profile":"","targets":null},)"
       R"("result":{"cargo_exit_code":null,"signal":-9,"policy":""},"scenario":null,"upstream":null,)"
       R"("wrappers":null,"overhead":null,"notes":null})",
       R"({"wall_time_ns":18446744073709551615,"average_parallelism":2E0})"},
  };
  // Each metric the case does not list must write null, so a damaged member that slipped through
  // would show up here. units is left out of this comparison.
  for (const auto& c : cases) {
    const auto report = store::parse_run_report(json::parse(c.report));
    EXPECT_EQ(util::json_compact(store::serialize(report.run)), c.run) << c.report;
    // A case with no metrics string uses {}, so every compared metric must be null.
    auto expected = json::parse(c.metrics ? c.metrics : "{}").as_object();
    const auto metrics = store::serialize(report.metrics);
    for (const auto& [name, value] : metrics) {
      if (name == "units") continue;
      const auto* wanted = expected.if_contains(name);
      EXPECT_EQ(value, wanted ? *wanted : json::value(nullptr)) << name << " of " << c.report;
    }
    // No damaged report may give rise to units.
    EXPECT_TRUE(report.units.empty()) << c.report;
  }
}

}  // namespace
