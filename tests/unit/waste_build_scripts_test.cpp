// Build-script history: what each analysed run adds to a package version's
// counts, and when a script becomes an over-invalidation candidate.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "waste/build_scripts.hpp"
#include "waste/unit_index.hpp"

namespace {

namespace json = boost::json;

json::object script(bool ran, bool directives, json::value duration = 100) {
  return {{"out_dir", "/b/out"},   {"package", "p"},          {"version", "1.0.0"},
          {"ran_in_session", ran}, {"duration_ns", duration}, {"has_rerun_directives", directives}};
}

TEST(BuildScripts, HistoryAcrossRunsDecidesTheState) {
  struct Step {
    json::object record;
    const char* state;
    const char* history;
  };
  // One analysed run per step, in order, against one index.
  const Step steps[] = {
      {script(false, false), "not-run", R"({"runs":0,"total_ns":0,"runs_without_directives":0})"},
      {script(true, false), "observed", R"({"runs":1,"total_ns":100,"runs_without_directives":1})"},
      {script(true, false, nullptr), "over-invalidating-candidate",
       R"({"runs":2,"total_ns":100,"runs_without_directives":2})"},
      {script(true, true, 5), "observed", R"({"runs":3,"total_ns":105,"runs_without_directives":2})"},
      {script(false, false), "not-run", R"({"runs":3,"total_ns":105,"runs_without_directives":2})"},
  };
  store::UnitIndex index = waste::empty_unit_index();
  for (const auto& step : steps) {
    std::vector<json::object> records{step.record};
    waste::build_scripts_section(records, index);
    EXPECT_EQ(records[0].at("state"), step.state) << step.history;
    EXPECT_EQ(json::serialize(records[0].at("history")), step.history);
    EXPECT_EQ(json::serialize(*waste::build_script_history(index, "p@1.0.0")), step.history);
  }
}

TEST(BuildScripts, RecordsOfOneRunSeeEachOther) {
  store::UnitIndex index = waste::empty_unit_index();
  std::vector<json::object> records{script(true, false), script(true, false), {{"ran_in_session", true}}};
  records[0]["state"] = "old";
  waste::build_scripts_section(records, index);
  EXPECT_EQ(records[0].at("state"), "observed");
  EXPECT_EQ(records[1].at("state"), "over-invalidating-candidate");
  EXPECT_EQ(records[1].at("history").at("runs"), 2);
  // `state` replaced where it stood; `history` appended after it.
  std::vector<std::string> members;
  for (const auto& member : records[0]) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"out_dir", "package", "version", "ran_in_session", "duration_ns",
                                               "has_rerun_directives", "state", "history"}));
  // No package and version: the key is the at sign alone.
  EXPECT_EQ(json::serialize(*waste::build_script_history(index, "@")),
            R"({"runs":1,"total_ns":0,"runs_without_directives":1})");
}

TEST(BuildScripts, DamagedHistoryNeverCrashes) {
  struct Case {
    json::value index;
    const char* history;
    const char* state;
  };
  const Case cases[] = {
      // A count that is not a number restarts at 1; a missing one is appended.
      {{{"version", 1}, {"units", json::object()}, {"build_scripts", {{"p@1.0.0", {{"runs", "x"}, {"total_ns", -4}}}}}},
       R"({"runs":1,"total_ns":100,"runs_without_directives":1})",
       "observed"},
      {{{"version", 1}, {"units", json::object()}, {"build_scripts", {{"p@1.0.0", {{"runs_without_directives", 1}}}}}},
       R"({"runs_without_directives":2,"runs":1,"total_ns":100})",
       "over-invalidating-candidate"},
      {{{"version", 1}, {"units", json::object()}, {"build_scripts", {{"p@1.0.0", 7}}}},
       R"({"runs":1,"total_ns":100,"runs_without_directives":1})",
       "observed"},
      {{{"version", 1}, {"units", json::object()}, {"build_scripts", "x"}},
       R"({"runs":1,"total_ns":100,"runs_without_directives":1})",
       "observed"},
      {{{"version", 1},
        {"units", json::object()},
        {"build_scripts",
         {{"p@1.0.0", {{"runs", UINT64_MAX}, {"total_ns", UINT64_MAX}, {"runs_without_directives", 1}}}}}},
       R"({"runs":18446744073709551615,"total_ns":18446744073709551615,"runs_without_directives":2})",
       "over-invalidating-candidate"},
      {nullptr, R"({"runs":1,"total_ns":100,"runs_without_directives":1})", "observed"},
  };
  for (auto c : cases) {
    std::vector<json::object> records{script(true, false)};
    auto index = store::parse_unit_index(c.index);
    waste::build_scripts_section(records, index);
    EXPECT_EQ(json::serialize(records[0].at("history")), c.history);
    EXPECT_EQ(records[0].at("state"), c.state) << c.history;
    EXPECT_EQ(json::serialize(*waste::build_script_history(index, "p@1.0.0")), c.history);
  }
  // Records whose members are of other types read as not run, no duration.
  std::vector<json::object> odd{{{"package", 3}, {"ran_in_session", "true"}, {"has_rerun_directives", 1}}};
  store::UnitIndex index = waste::empty_unit_index();
  waste::build_scripts_section(odd, index);
  EXPECT_EQ(odd[0].at("state"), "not-run");
}

}  // namespace
