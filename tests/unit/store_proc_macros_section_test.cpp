/*
 * Tests for the proc-macro section's writer and lenient reader. small_section builds two unit rows
 * and an unavailability note. One test pins the exact written text of an empty section and of the
 * sample. Another reads each back both from the written value and from its re-parsed text. The
 * last feeds damaged JSON and compares the result against a default section that each case's
 * lambda edits.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/proc_macros_section.hpp"

namespace {

namespace json = boost::json;

// Row u1 sets compile_ns and leaves execution_time_ns unset, and u2 does the reverse, so each
// optional writes once as a number and once as null. execution_time_unavailable is written nested
// under "unavailable".
store::ProcMacrosSection small_section() {
  store::ProcMacrosSection section;
  section.units.push_back({"u1", "serde_derive", "1.0.0", "compiled", 9, true, "critical-path-candidate", 2, 3, 40,
                           false, "not cached", std::nullopt});
  section.units.push_back({"u2", "m", "0.1.0", "fresh", std::nullopt, false, "observed", 0, 0, 0, false, "", 5});
  section.execution_time_unavailable = "not exposed";
  return section;
}

TEST(ProcMacrosSection, WritesItsMembersInOrder) {
  // An empty section still writes the units array and the unavailable note, as an empty string
  // rather than null.
  EXPECT_EQ(json::serialize(store::serialize(store::ProcMacrosSection{})),
            R"({"units":[],"unavailable":{"execution_time_ns":""}})");
  EXPECT_EQ(json::serialize(store::serialize(small_section())),
            R"({"units":[{"unit_id":"u1","package":"serde_derive","version":"1.0.0","freshness":"compiled",)"
            R"("compile_ns":9,"on_critical_path":true,"state":"critical-path-candidate","direct_dependents":2,)"
            R"("downstream_units":3,"downstream_compile_ns":40,"cacheable_by_sccache":false,"cache_note":"not cached",)"
            R"("execution_time_ns":null},)"
            R"({"unit_id":"u2","package":"m","version":"0.1.0","freshness":"fresh","compile_ns":null,)"
            R"("on_critical_path":false,"state":"observed","direct_dependents":0,"downstream_units":0,)"
            R"("downstream_compile_ns":0,"cacheable_by_sccache":false,"cache_note":"","execution_time_ns":5}],)"
            R"("unavailable":{"execution_time_ns":"not exposed"}})");
}

TEST(ProcMacrosSection, ReadsBackWhatItWrites) {
  // Reading the written value directly and reading it after a trip through text must both give
  // back the same section.
  for (const auto& section : {store::ProcMacrosSection{}, small_section()}) {
    const auto written = store::serialize(section);
    EXPECT_EQ(store::parse_proc_macros_section(written), section) << json::serialize(written);
    EXPECT_EQ(store::parse_proc_macros_section(json::parse(json::serialize(written))), section);
  }
}

// A units member that is no array gives no rows. An unavailable member that is no object, or a
// note that is no string, leaves the note as "".
TEST(ProcMacrosSection, LenientReadOfDamagedSections) {
  struct Case {
    const char* stored;
    std::function<void(store::ProcMacrosSection&)> expect;  // applied to an empty section
  };
  const Case cases[] = {
      {"null", [](store::ProcMacrosSection&) {}},
      {R"({"units":{},"unavailable":[]})", [](store::ProcMacrosSection&) {}},
      {R"({"unavailable":{"execution_time_ns":3}})", [](store::ProcMacrosSection&) {}},
      // Rows keep their place; what they lack or hold of another type is absent.
      {R"({"units":[1,{"package":2,"compile_ns":-1,"on_critical_path":"yes","direct_dependents":1.5,)"
       R"("downstream_units":4,"state":"observed"}]})",
       [](store::ProcMacrosSection& s) {
         // Tracing the rows: the 1 becomes a default row. In the second row, package 2 reads as
         // "", compile_ns -1 as absent, on_critical_path "yes" as false, and direct_dependents 1.5
         // as 0. Only downstream_units 4 and state "observed" carry over.
         store::ProcMacroRow row;
         row.downstream_units = 4;
         row.state = "observed";
         s.units = {store::ProcMacroRow{}, row};
       }},
  };
  for (const auto& c : cases) {
    store::ProcMacrosSection expected;
    c.expect(expected);
    EXPECT_EQ(store::parse_proc_macros_section(json::parse(c.stored)), expected) << c.stored;
  }
}

}  // namespace
