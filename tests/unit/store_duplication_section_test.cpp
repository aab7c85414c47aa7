// The run report's duplication section: what the writer puts down reads back
// the same, in the member order readers rely on, and a damaged section reads
// leniently, keeping what a reader shows as it stands.

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Builds a section that fills every level: one package with one duplicate version, one variant
// group holding a filled variant and a default one, and a summary. The default BuildVariant shows
// how an empty variant writes: stem null, empty strings, features [] and codegen {}.
store::DuplicationSection sample_section() {
  store::DuplicationSection section;
  // observed_bytes is left as nullopt so the written version shows null beside a set
  // observed_compile_ns of 9. required_by is a json::array, so the reader keeps it as it stands,
  // while direct_dependents is a list of strings.
  store::DuplicateVersion version{"1.0.0", "registry+x", json::array{"a@0.1.0", "cfg-if@1.0.0"}, {"a@0.1.0"},
                                  9,       std::nullopt};
  // versions is optional. Assigning a vector here makes it write as an array, while a default
  // section writes "versions":null.
  section.versions = std::vector<store::DuplicateVersions>{{"cfg-if", "necessary", "why", {version}}};
  // The target is nullopt and writes as null. The dependents array holds "a" twice, and both are
  // written, so duplicates are kept and not merged.
  store::BuildVariant variant{"s-1",          "build", "target",     std::nullopt, json::array{"x"},
                              {{"opt", "0"}}, 5,       std::nullopt, "this run",   json::array{"a", "a"}};
  // total_time_ns is the largest value a 64-bit unsigned integer holds. It must survive a write to
  // text and a read back without turning into a double or a signed value.
  section.variants = {{"shared",
                       "0.1.0",
                       "shared",
                       "lib",
                       json::array{"feature-set"},
                       "potentially-reducible",
                       "align",
                       18446744073709551615u,
                       3,
                       {variant, store::BuildVariant{}}}};
  // duplicate_bytes is 0 and writes 0, not null. Only an unset member writes null, as the default
  // section below shows.
  section.summary = {std::nullopt, 1, 1, 2, 0, "basis"};
  return section;
}

TEST(DuplicationSectionRecord, ReadsBackWhatItWroteInTheFileOrder) {
  const auto section = sample_section();
  EXPECT_EQ(util::json_compact(store::serialize(section)),
            R"({"versions":[{"name":"cfg-if","state":"necessary","explanation":"why","versions":[)"
            R"({"version":"1.0.0","source":"registry+x","required_by":["a@0.1.0","cfg-if@1.0.0"],)"
            R"("direct_dependents":["a@0.1.0"],"observed_compile_ns":9,"observed_bytes":null}]}],)"
            R"("variants":[{"package":"shared","version":"0.1.0","crate_name":"shared","kind":"lib",)"
            R"("causes":["feature-set"],"state":"potentially-reducible","explanation":"align",)"
            R"("total_time_ns":18446744073709551615,"total_bytes":3,"variants":[)"
            R"({"stem":"s-1","mode":"build","role":"target","target":null,"features":["x"],"codegen":{"opt":"0"},)"
            R"("dur_ns":5,"bytes":null,"observed_in":"this run","dependents":["a","a"]},)"
            R"({"stem":null,"mode":"","role":"","target":null,"features":[],"codegen":{},"dur_ns":null,)"
            R"("bytes":null,"observed_in":"","dependents":[]}]}],)"
            R"("summary":{"packages_with_multiple_versions":null,"variant_groups":1,"duplicate_units":1,)"
            R"("duplicate_time_ns":2,"duplicate_bytes":0,"basis":"basis"}})");
  // variant_groups writes 0 when unset, while duplicate_units, duplicate_time_ns and
  // duplicate_bytes write null. So only variant_groups is a plain count, and the others are
  // optional.
  EXPECT_EQ(util::json_compact(store::serialize(store::DuplicationSection{})),
            R"({"versions":null,"variants":[],"summary":{"packages_with_multiple_versions":null,)"
            R"("variant_groups":0,"duplicate_units":null,"duplicate_time_ns":null,"duplicate_bytes":null,)"
            R"("basis":""}})");

  // Through the file's text, inside a report, as a reader meets it.
  store::RunReport report;
  // The section goes inside a report, which is written to text. Both the member reader
  // duplication_of and the whole-report reader parse_run_report must return it unchanged.
  report.duplication = section;
  const auto text = util::json_compact(store::serialize(report));
  EXPECT_EQ(store::duplication_of(json::parse(text)), section);
  EXPECT_EQ(store::parse_run_report(json::parse(text)).duplication, section);
  // A section the analysis did not compute stays null.
  EXPECT_TRUE(store::serialize(store::RunReport{}).at("duplication").is_null());
  // An explicit null reads back as nullopt, not as an empty section. This keeps a section that was
  // never computed apart from one computed with nothing in it.
  EXPECT_EQ(store::parse_run_report(json::parse(R"({"duplication":null})")).duplication, std::nullopt);
}

TEST(DuplicationSectionRecord, DamagedSectionsReadLeniently) {
  struct Case {
    const char* stored;
    std::function<void(store::DuplicationSection&)> expect;  // applied to an empty section
  };
  // Each case's lambda edits a default section into what the reader must return. An empty lambda
  // means the stored text reads as a default section.
  const Case cases[] = {
      {"null", [](store::DuplicationSection&) {}},
      {R"({"versions":{},"variants":"x","summary":[]})", [](store::DuplicationSection&) {}},
      // An empty list of versions is a resolved graph with none.
      {R"({"versions":[]})", [](store::DuplicationSection& s) { s.versions.emplace(); }},
      // Entries keep their place; lists shown element by element keep every
      // element; counts of another type are absent, the shown one as it is.
      {R"({"versions":[3,{"name":1,"versions":[{"version":7,"required_by":["a",2],"direct_dependents":["b",3],)"
       R"("observed_compile_ns":-1}]}],)"
       R"("variants":[{"causes":[1],"total_time_ns":"x","variants":[null,{"stem":4,"features":"x",)"
       R"("codegen":{"opt":3},"dependents":[null],"dur_ns":1.5}]}],)"
       R"("summary":{"variant_groups":-2,"duplicate_units":"zz","duplicate_time_ns":"1","duplicate_bytes":7}})",
       [](store::DuplicationSection& s) {
         // This traces the second "versions" entry. The leading 3 is no object, so it becomes a
         // default DuplicateVersions. The name 1 reads as "", and observed_compile_ns of -1 is
         // absent.
         store::DuplicateVersion version;
         // version keeps the number 7 as it stands rather than dropping it.
         version.version = 7;
         // required_by keeps ["a",2] whole, the number included.
         version.required_by = json::array{"a", 2};
         // direct_dependents keeps only its string elements, so ["b",3] becomes {"b"}.
         version.direct_dependents = {"b"};
         s.versions = std::vector<store::DuplicateVersions>{{}, {"", "", "", {version}}};
         store::VariantGroup group;
         group.causes = json::array{1};
         store::BuildVariant variant;
         // The codegen key "opt" stays, but its number value 3 reads as "". The variant's stem 4,
         // features "x" and dur_ns 1.5 all read as absent, and the null before this variant
         // becomes a default variant.
         variant.codegen = {{"opt", ""}};
         // dependents keeps [null] as it stands, unlike direct_dependents, which filters.
         variant.dependents = json::array{nullptr};
         group.variants = {store::BuildVariant{}, variant};
         s.variants = {group};
         // duplicate_units keeps even the text "zz", and duplicate_bytes keeps 7. variant_groups
         // of -2 falls back to 0, and duplicate_time_ns of "1" is absent.
         s.summary.duplicate_units = "zz";
         s.summary.duplicate_bytes = 7;
       }},
  };
  // A fresh default section per case is handed to the lambda, so no case's edits leak into the
  // next.
  for (const auto& c : cases) {
    store::DuplicationSection expected;
    c.expect(expected);
    EXPECT_EQ(store::parse_duplication_section(json::parse(c.stored)), expected) << c.stored;
  }
}

}  // namespace
