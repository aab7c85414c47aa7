// The run report's codegen section: what the writer puts down reads back the
// same, in the member order readers rely on, and a damaged section reads
// leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

store::CodegenSection sample_section() {
  store::CodegenSection section;
  section.requested_profile = "release";
  store::CodegenGroup group;
  // Settings in order: opt_level, debuginfo, codegen_units, lto, panic, incremental,
  // split_debuginfo, strip, class, role.
  group.settings = {"3", "0", std::nullopt, "fat", "unwind", true, std::nullopt, "symbols", "optimized", "target"};
  group.units = 4;
  group.workspace_units = 1;
  group.dependency_units = 3;
  // UINT64_MAX checks that the largest count survives the text round trip unchanged.
  group.time_ns = 18446744073709551615u;
  group.output_bytes = 0;
  section.settings = {group};
  section.linking_units = std::vector<store::LinkingUnit>{
      {"u1", "app", "bin", 7, std::nullopt, "platform default", std::nullopt, true}};
  section.linking_unit_time_ns = 7;
  // Written under linking.unavailable as link_phase_ns.
  section.link_phase_unavailable = "not measured";
  return section;
}

TEST(CodegenSectionRecord, ReadsBackWhatItWroteInTheFileOrder) {
  const auto section = sample_section();
  const auto written = store::serialize(section);
  // The expected text fixes the member order of every nested object.
  EXPECT_EQ(util::json_compact(written),
            R"({"requested_profile":"release","settings":[{"settings":{"opt_level":"3","debuginfo":"0",)"
            R"("codegen_units":null,"lto":"fat","panic":"unwind","incremental":true,"split_debuginfo":null,)"
            R"("strip":"symbols","class":"optimized","role":"target"},"units":4,"workspace_units":1,)"
            R"("dependency_units":3,"time_ns":18446744073709551615,"output_bytes":0}],)"
            R"("linking":{"units":[{"unit_id":"u1","package":"app","kind":"bin","duration_ns":7,)"
            R"("output_bytes":null,"linker":"platform default","lto":null,"on_critical_path":true}],)"
            R"("linking_unit_time_ns":7,"unavailable":{"link_phase_ns":"not measured"}}})");

  // Through the file's text, inside a report, as a reader meets it.
  store::RunReport report;
  report.codegen = section;
  const auto text = util::json_compact(store::serialize(report));
  EXPECT_EQ(store::codegen_of(json::parse(text)), section);
  EXPECT_EQ(store::parse_run_report(json::parse(text)).codegen, section);
  // A section the analysis did not compute stays null.
  EXPECT_TRUE(store::serialize(store::RunReport{}).at("codegen").is_null());
  EXPECT_EQ(store::parse_run_report(json::parse(R"({"codegen":null})")).codegen, std::nullopt);
}

TEST(CodegenSectionRecord, DamagedOrOlderSectionsReadLeniently) {
  struct Case {
    const char* codegen;
    std::size_t groups;
    // What the first group, if any, reads as.
    const char* first_group;
    bool linking_list;
  };
  // How a default group serializes: incremental is false, class and role are empty texts, and
  // everything else is null.
  const char* kEmptyGroup = R"({"settings":{"opt_level":null,"debuginfo":null,"codegen_units":null,"lto":null,)"
                            R"("panic":null,"incremental":false,"split_debuginfo":null,"strip":null,"class":"",)"
                            R"("role":""},"units":null,"workspace_units":null,"dependency_units":null,)"
                            R"("time_ns":null,"output_bytes":null})";
  // Settings must be an array and linking units an array to be read at all. A null group still
  // yields one empty group. An empty units array still counts as a list. In the wrong-type case,
  // opt_level 3 and units -1 are kept as written. lto 4, time_ns 1.5 and the class array are
  // dropped, and "yes" reads as not incremental.
  const Case cases[] = {
      {"null", 0, nullptr, false},
      {"[]", 0, nullptr, false},
      {R"({"settings":{},"linking":{"units":{}}})", 0, nullptr, false},
      {R"({"settings":[null],"linking":{"units":[]}})", 1, kEmptyGroup, true},
      // Settings and counts of the wrong type are absent, except those a reader shows as they are.
      {R"({"settings":[{"settings":{"opt_level":3,"lto":4,"incremental":"yes","class":["x"]},"units":-1,)"
       R"("time_ns":1.5}]})",
       1,
       R"({"settings":{"opt_level":3,"debuginfo":null,"codegen_units":null,"lto":null,"panic":null,)"
       R"("incremental":false,"split_debuginfo":null,"strip":null,"class":"","role":""},"units":-1,)"
       R"("workspace_units":null,"dependency_units":null,"time_ns":null,"output_bytes":null})",
       false},
  };
  for (const auto& c : cases) {
    const auto section = store::parse_codegen_section(json::parse(c.codegen));
    ASSERT_EQ(section.settings.size(), c.groups) << c.codegen;
    if (c.first_group) {
      EXPECT_EQ(util::json_compact(store::serialize(section.settings[0])), c.first_group);
    }
    EXPECT_EQ(section.linking_units.has_value(), c.linking_list) << c.codegen;
    // None of these inputs yields a linking time, so it stays 0.
    EXPECT_EQ(section.linking_unit_time_ns, 0u) << c.codegen;
  }
  // Wrong-typed members leave a unit equal to a default one.
  const auto unit = store::parse_linking_unit(json::parse(R"({"unit_id":1,"duration_ns":"5","on_critical_path":1})"));
  EXPECT_EQ(unit, store::LinkingUnit{});
}

}  // namespace
