// The run report's notes and budget: the member order survives a write and a
// read, a note set twice keeps its first place, and a damaged member reads
// leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

TEST(RunNotesRecord, NotesKeepTheOrderTheyWereFirstSetIn) {
  store::RunNotes notes;
  notes.set("workspace", "no workspace");
  notes.set("metrics.units_fresh", "no messages");
  notes.set("workspace", "the directory is gone");
  EXPECT_EQ(util::json_compact(store::serialize(notes)),
            R"({"workspace":"the directory is gone","metrics.units_fresh":"no messages"})");
  EXPECT_EQ(notes.find("workspace"), "the directory is gone");
  EXPECT_EQ(notes.find("artifacts"), std::nullopt);

  store::RunReport report;
  report.unavailable = notes;
  report.budget.evaluations = json::array{json::object{{"metric", "wall_time_ns"}}};
  const auto text = util::json_compact(store::serialize(report));
  const auto reread = store::parse_run_report(json::parse(text));
  EXPECT_EQ(reread.unavailable, notes);
  EXPECT_EQ(reread.budget, report.budget);
  EXPECT_EQ(store::notes_of(json::parse(text)), notes);
  EXPECT_EQ(util::json_compact(store::serialize(store::RunReport{}).at("budget")),
            R"({"result":"not-evaluated","evaluations":[]})");
}

TEST(RunNotesRecord, DamagedOrOlderMembersReadLeniently) {
  struct Case {
    const char* report;
    const char* notes;
    const char* budget;
  };
  const Case cases[] = {
      {"{}", "{}", R"({"result":"","evaluations":[]})"},
      {R"({"unavailable":["units"],"budget":"pass"})", "{}", R"({"result":"","evaluations":[]})"},
      // Notes that are no text stay as they are, for a reader to show; all keep their order.
      {R"({"unavailable":{"units":"none","x":1,"artifacts":"off","y":null},"budget":{"result":7,"evaluations":{}}})",
       R"({"units":"none","x":1,"artifacts":"off","y":null})", R"({"result":"","evaluations":[]})"},
      {R"({"budget":{"result":"fail","evaluations":[1,"x"]}})", "{}", R"({"result":"fail","evaluations":[1,"x"]})"},
  };
  for (const auto& c : cases) {
    const auto report = store::parse_run_report(json::parse(c.report));
    EXPECT_EQ(util::json_compact(store::serialize(report.unavailable)), c.notes) << c.report;
    EXPECT_EQ(util::json_compact(store::serialize(report.budget)), c.budget) << c.report;
    EXPECT_EQ(report.unavailable.find("x"), std::nullopt) << c.report;
  }
}

}  // namespace
