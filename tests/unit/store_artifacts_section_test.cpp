// The run report's artifacts: the inventory reports are handed on whole, in
// their order, and the members the run reads of them read leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

TEST(ArtifactsSectionRecord, ReportsReadBackWholeInTheirOrder) {
  const char* kReports =
      R"([{"root":"/w/target","scanned_at":"t","logical_bytes":10,"allocated_bytes":18446744073709551615,)"
      R"("gc_plan":{"mode":"dry-run","stale_days":30,"candidate_groups":2,"candidate_bytes":7,"candidates":[]}},)"
      R"({"root":"/w/build","allocated_bytes":0,"future":[1]}])";
  for (const char* artifacts : {kReports, "null"}) {
    const auto section = store::artifacts_of(json::object{{"artifacts", json::parse(artifacts)}});
    EXPECT_EQ(util::json_compact(store::serialize(section)), artifacts);
    store::RunReport report;
    report.artifacts = section;
    EXPECT_EQ(store::parse_run_report(json::parse(util::json_compact(store::serialize(report)))).artifacts, section);
  }
  const auto directories = *store::artifacts_of(json::object{{"artifacts", json::parse(kReports)}}).directories;
  ASSERT_EQ(directories.size(), 2u);
  EXPECT_EQ(directories[0].root(), "/w/target");
  EXPECT_EQ(directories[0].logical_bytes(), 10u);
  EXPECT_EQ(directories[0].allocated_bytes(), 18446744073709551615u);
  EXPECT_EQ(directories[0].stale_days(), 30u);
  EXPECT_EQ(directories[0].candidate_groups(), 2u);
  EXPECT_EQ(directories[0].candidate_bytes(), 7u);
  EXPECT_EQ(directories[1].allocated_bytes(), 0u);
  EXPECT_EQ(directories[1].candidate_bytes(), std::nullopt);
  EXPECT_TRUE(store::serialize(store::ArtifactsSection{}).is_null());
}

TEST(ArtifactsSectionRecord, DamagedOrOlderSectionsReadLeniently) {
  struct Case {
    const char* artifacts;
    bool inventory;
    std::string root;
    std::optional<std::uint64_t> allocated;
    std::optional<std::uint64_t> candidate_bytes;
  };
  const Case cases[] = {
      // No inventory unless the section is an array.
      {R"({"artifacts":{"root":"/w"}})", false, "", std::nullopt, std::nullopt},
      {R"({"artifacts":"none"})", false, "", std::nullopt, std::nullopt},
      {"[]", false, "", std::nullopt, std::nullopt},
      // An element of another type is still a directory, with nothing in it.
      {R"({"artifacts":[5]})", true, "", std::nullopt, std::nullopt},
      // Texts of another type are empty; negative, fractional or textual counts absent.
      {R"({"artifacts":[{"root":1,"allocated_bytes":-1,"gc_plan":{"candidate_bytes":2.5}}]})", true, "", std::nullopt,
       std::nullopt},
      {R"({"artifacts":[{"root":"/w","allocated_bytes":"9","gc_plan":[{"candidate_bytes":1}]}]})", true, "/w",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto section = store::artifacts_of(json::parse(c.artifacts));
    ASSERT_EQ(section.directories.has_value(), c.inventory) << c.artifacts;
    if (!section.directories) continue;
    ASSERT_EQ(section.directories->size(), 1u) << c.artifacts;
    const auto& directory = section.directories->front();
    EXPECT_EQ(directory.root(), c.root) << c.artifacts;
    EXPECT_EQ(directory.allocated_bytes(), c.allocated) << c.artifacts;
    EXPECT_EQ(directory.candidate_bytes(), c.candidate_bytes) << c.artifacts;
    // Handed on as it stands.
    EXPECT_EQ(json::value(store::serialize(section)), json::parse(c.artifacts).at("artifacts")) << c.artifacts;
  }
}

}  // namespace
