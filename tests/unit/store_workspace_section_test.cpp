// The run report's sections that mostly hand on what the session record and
// discovery found (workspace, environment, policy): their member order
// survives a write and a read, and a damaged member reads leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

TEST(WorkspaceSectionRecord, HandedOnSectionsReadBackInTheFileOrder) {
  store::RunReport report;
  report.workspace.id = "sha256:ab";
  report.workspace.root = "/w";
  report.workspace.members = json::array{"a"};
  report.workspace.is_virtual = true;
  report.workspace.lockfile_digest = 5;
  report.workspace.build_directory = "/w/target";
  report.workspace.source_revision = "abc";
  report.workspace.dirty = false;
  report.workspace.source = json::object{{"vcs", "git"}};
  report.toolchain = json::object{{"host", "x86_64-unknown-linux-gnu"}};
  report.environment = {json::object{{"class", "laptop"}}, json::object{{"digest", "d"}}};
  report.policy.workload = "ci";
  report.policy.incremental = json::object{{"decision", "on"}};
  report.policy.cache.fail = "open";
  const auto written = store::serialize(report);
  EXPECT_EQ(util::json_compact(written.at("workspace")),
            R"({"id":"sha256:ab","root":"/w","members":["a"],"member_ids":null,"virtual":true,)"
            R"("manifest_digest":null,"manifest_digests":null,"lockfile_digest":5,"target_directory":null,)"
            R"("build_directory":"/w/target","source_revision":"abc","dirty":false,"source":{"vcs":"git"}})");
  EXPECT_EQ(util::json_compact(written.at("environment")),
            R"({"machine":{"class":"laptop"},"variables":{"digest":"d"}})");
  EXPECT_EQ(util::json_compact(written.at("policy")),
            R"({"workload":"ci","fast":null,"incremental":{"decision":"on"},)"
            R"("cache":{"provider":null,"state":null,"detail":null,"fail":"open"}})");

  const auto reread = store::parse_run_report(json::parse(util::json_compact(written)));
  EXPECT_EQ(reread.workspace, report.workspace);
  EXPECT_EQ(reread.toolchain, report.toolchain);
  EXPECT_EQ(reread.environment, report.environment);
  EXPECT_EQ(reread.policy, report.policy);
}

TEST(WorkspaceSectionRecord, DamagedOrOlderSectionsReadLeniently) {
  struct Case {
    const char* report;
    const char* workspace;
    const char* policy;
  };
  const char* kNoWorkspace =
      R"({"id":null,"root":null,"members":null,"member_ids":null,"virtual":null,"manifest_digest":null,)"
      R"("manifest_digests":null,"lockfile_digest":null,"target_directory":null,"build_directory":null,)"
      R"("source_revision":null,"dirty":null,"source":null})";
  const char* kNoPolicy =
      R"({"workload":null,"fast":null,"incremental":null,"cache":{"provider":null,"state":null,"detail":null,"fail":null}})";
  const Case cases[] = {
      {"{}", kNoWorkspace, kNoPolicy},
      {R"({"workspace":[1],"policy":"ci"})", kNoWorkspace, kNoPolicy},
      // Directories and revisions of another type are absent; handed-on values stay as they are.
      {R"({"workspace":{"id":7,"root":1,"build_directory":["x"],"source_revision":false,"dirty":"maybe"},)"
       R"("policy":{"workload":3,"cache":"sccache"}})",
       R"({"id":7,"root":null,"members":null,"member_ids":null,"virtual":null,"manifest_digest":null,)"
       R"("manifest_digests":null,"lockfile_digest":null,"target_directory":null,"build_directory":null,)"
       R"("source_revision":null,"dirty":"maybe","source":null})",
       R"({"workload":3,"fast":null,"incremental":null,"cache":{"provider":null,"state":null,"detail":null,"fail":null}})"},
  };
  for (const auto& c : cases) {
    const auto report = store::parse_run_report(json::parse(c.report));
    EXPECT_EQ(util::json_compact(store::serialize(report.workspace)), c.workspace) << c.report;
    EXPECT_EQ(util::json_compact(store::serialize(report.policy)), c.policy) << c.report;
    EXPECT_EQ(util::json_compact(store::serialize(report.environment)), R"({"machine":null,"variables":null})");
  }
}

}  // namespace
