// The Duplication, Build scripts, Procedural macros, Codegen and linking,
// Compiler cache and Recommendations texts: exact texts for hand-made
// documents, and a real analysed report with each member in turn missing,
// null or of another type.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "render/members.hpp"
#include "render/sections.hpp"
#include "render/value_text.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using Renderer = std::function<void(const json::value&, std::string&, const render::SectionView&)>;

struct Case {
  const char* name;
  const char* document;
  std::string expected;
  render::SectionView view = {};
};

json::value parse(std::string_view text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

void expect_cases(const Renderer& render_section, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string out;
    render_section(parse(c.document), out, c.view);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

const Renderer duplication = [](const json::value& d, std::string& out, const render::SectionView& view) {
  render::duplication_section_text(d, out, view);
};
const Renderer build_scripts = [](const json::value& d, std::string& out, const render::SectionView&) {
  render::build_scripts_section_text(d, out);
};
const Renderer proc_macros = [](const json::value& d, std::string& out, const render::SectionView&) {
  render::proc_macros_section_text(d, out);
};
const Renderer codegen = [](const json::value& d, std::string& out, const render::SectionView&) {
  render::codegen_section_text(d, out);
};
const Renderer compiler_cache = [](const json::value& d, std::string& out, const render::SectionView&) {
  render::compiler_cache_section_text(d, out);
};
// The dispatcher hands this one the document's `recommendations` member.
const Renderer recommendations = [](const json::value& d, std::string& out, const render::SectionView&) {
  const auto* list = util::json_member(d, "recommendations");
  render::recommendations_section_text(list ? *list : json::value(nullptr), out);
};

TEST(RenderDuplication, VersionsVariantsAndTheirFallbacks) {
  expect_cases(
      duplication,
      {
          {"versions with their chains, variants with their features",
           R"({"duplication": {"versions": [{"name": "cfg-if", "state": "necessary", "explanation": "incompatible requirements",
             "versions": [{"version": "1.0.0", "observed_compile_ns": 1500000000, "required_by": ["a@0.1.0"]},
                          {"version": "0.1.10", "observed_compile_ns": null, "required_by": ["a@0.1.0", "cfg-if@0.1.10 [dev]"]}]}],
           "variants": [{"package": "shared", "version": "0.1.0", "kind": "lib", "state": "potentially-reducible",
             "causes": ["feature-set", "profile"],
             "variants": [{"mode": "build", "role": "target", "features": ["x", "y"], "dur_ns": 4200000, "dependents": ["a", "c"]},
                          {"mode": "check", "role": "host", "features": [], "dur_ns": 125300000000, "dependents": []}]}],
           "summary": {"duplicate_units": 1, "duplicate_time_ns": 4200000, "duplicate_bytes": 1536}}})",
           "Duplication\n"
           "  cfg-if: necessary (incompatible requirements)\n"
           "    1.0.0      compile 1.50s        via a@0.1.0\n"
           "    0.1.10     compile unavailable  via a@0.1.0 -> cfg-if@0.1.10 [dev]\n"
           "  Build variants (same package built more than once):\n"
           "    shared@0.1.0 [lib] potentially-reducible: feature-set, profile\n"
           "      build  target   features [x, y]  4ms  dependents: a, c\n"
           "      check  host     features []  2m05.3s  dependents: \n"
           "  duplicate units: 1   time: 4ms   bytes: 1.5 KiB\n"},
          {"long texts are not cut; a chain that is no list is empty",
           R"({"duplication": {"versions": [{"name": "x", "state": "s", "explanation": "e",
             "versions": [{"version": "1.0.0-alpha.12", "observed_compile_ns": 4200000, "required_by": []},
                          {"version": "2.0.0", "observed_compile_ns": 1.5e9, "required_by": "a"}]},
           {"name": "y", "state": "t", "explanation": "f", "versions": 3}],
           "variants": [{"package": "p", "version": "1.0.0", "kind": "lib", "state": "s", "causes": "c",
             "variants": [{"mode": "buildscript", "role": "dependency", "features": "x", "dur_ns": -1, "dependents": null}]}]}})",
           "Duplication\n"
           "  x: s (e)\n"
           "    1.0.0-alpha.12 compile 4ms          via \n"
           "    2.0.0      compile unavailable  via \n"
           "  y: t (f)\n"
           "  Build variants (same package built more than once):\n"
           "    p@1.0.0 [lib] s: \n"
           "      buildscript dependency features []  unavailable  dependents: \n"
           "  duplicate units: unavailable   time: unavailable   bytes: unavailable\n"},
          {"nothing found", R"({"duplication": {"versions": [], "variants": []}})",
           "Duplication\n"
           "  Multiple versions: none found.\n"
           "  Build variants: none found among observed units.\n"
           "  duplicate units: unavailable   time: unavailable   bytes: unavailable\n"},
          {"the resolution's own reason comes first",
           R"({"unavailable": {"workspace": "no Cargo.lock", "duplication.versions": "cargo metadata failed"}})",
           "Duplication\n"
           "  Multiple versions: unavailable: cargo metadata failed\n"
           "  Build variants: none found among observed units.\n"
           "  duplicate units: unavailable   time: unavailable   bytes: unavailable\n"},
          {"then the workspace's", R"({"unavailable": {"workspace": "no Cargo.lock", "duplication.versions": 3}})",
           "Duplication\n"
           "  Multiple versions: unavailable: no Cargo.lock\n"
           "  Build variants: none found among observed units.\n"
           "  duplicate units: unavailable   time: unavailable   bytes: unavailable\n"},
          {"no reason at all", R"({"duplication": {"versions": {}}, "unavailable": {"workspace": null}})",
           "Duplication\n"
           "  Multiple versions: unavailable: no dependency resolution for this run\n"
           "  Build variants: none found among observed units.\n"
           "  duplicate units: unavailable   time: unavailable   bytes: unavailable\n"},
      });
}

// The query has already cut and ordered the list it left; only an unqueried
// report caps it.
TEST(RenderDuplication, VariantGroupsShownDependOnTheQuery) {
  json::array groups;
  for (int i = 0; i < 25; ++i)
    groups.push_back(
        json::object{{"package", "p" + std::to_string(i)}, {"version", "1.0.0"}, {"variants", json::array()}});
  const json::value document = json::object{{"duplication", json::object{{"variants", groups}}}};
  render::SectionView sorted;
  sorted.queried = true;
  render::SectionView limited = sorted;
  limited.limit = 3;
  struct Shown {
    render::SectionView view;
    const char* last;
  };
  for (const auto& [view, last] : {Shown{{}, "p19@"}, Shown{sorted, "p24@"}, Shown{limited, "p2@"}}) {
    std::string out;
    render::duplication_section_text(document, out, view);
    const auto end = out.find("  duplicate units:");
    const auto last_group = out.rfind("\n    p", end) + 5;
    EXPECT_EQ(out.substr(last_group, std::string_view(last).size()), last) << out;
  }
}

TEST(RenderBuildScripts, TableRerunDirectivesAndMessages) {
  expect_cases(
      build_scripts,
      {
          {"one over-invalidating script: no all-clear",
           R"({"build_scripts": [
            {"package": "a", "version": "0.1.0", "ran_in_session": true, "duration_ns": 1500000000, "compile_ns": 250000000,
             "has_rerun_directives": true, "rerun_if_changed": 2, "rerun_if_env_changed": ["CC", "CFLAGS", "AR"],
             "generated_output_bytes": 2048, "history": {"runs": 4}, "state": "ok"},
            {"package": "naïve", "version": null, "ran_in_session": false, "duration_ns": null, "compile_ns": 1.5e9,
             "has_rerun_directives": false, "rerun_if_changed": 5, "rerun_if_env_changed": ["X"],
             "generated_output_bytes": 512, "state": "over-invalidating-candidate"},
            {"package": "b", "version": "2.0.0", "ran_in_session": true, "duration_ns": 59999999999, "compile_ns": 0,
             "has_rerun_directives": true, "rerun_if_env_changed": "CC", "generated_output_bytes": -1,
             "history": {"runs": [1, 2]}}]})",
           "Build scripts\n"
           "  PACKAGE  THIS RUN  RUN TIME     COMPILE      RERUN-IF                 OUT_DIR      RUNS SEEN    STATE\n"
           "  a@0.1.0  ran       1.50s        250ms        2 file, 3 env            2.0 KiB      4            ok\n"
           "  naïve    not run   unavailable  unavailable  none                     512 B        unavailable  "
           "over-invalidating-candidate\n"
           "  b@2.0.0  ran       1m00.0s      0ms          unavailable file, 0 env  unavailable  [1,2]\n"},
          {"no broad invalidation",
           R"({"build_scripts": [{"package": "c", "version": "1.0.0", "ran_in_session": "true", "duration_ns": 4200000,
            "compile_ns": 999600000, "has_rerun_directives": true, "rerun_if_changed": 1, "rerun_if_env_changed": [],
            "generated_output_bytes": 1048575, "history": {"runs": 1}, "state": "ok"}]})",
           "Build scripts\n"
           "  PACKAGE  THIS RUN  RUN TIME  COMPILE  RERUN-IF       OUT_DIR     RUNS SEEN  STATE\n"
           "  c@1.0.0  not run   4ms       1.00s    1 file, 0 env  1024.0 KiB  1          ok\n"
           "  No broad invalidation detected.\n"},
          {"none involved", R"({"build_scripts": []})",
           "Build scripts\n  No build script was involved in the units compiled by this run.\n"},
          {"no units to look at",
           R"({"build_scripts": null, "unavailable": {"units": "the session recorded no events"}})",
           "Build scripts\n  Unavailable: the session recorded no events\n"},
      });
}

TEST(RenderProcMacros, TableAndTheExecutionTimingLines) {
  expect_cases(
      proc_macros,
      {
          {"macros",
           R"({"proc_macros": {"units": [
            {"package": "serde_derive", "version": "1.0.200", "freshness": "compiled", "compile_ns": 3200000000,
             "direct_dependents": 2, "downstream_units": 5, "downstream_compile_ns": 61000000000, "state": "expensive"},
            {"package": "m", "version": "", "freshness": "fresh", "downstream_units": [1], "state": 4}],
          "unavailable": {"execution_time_ns": "rustc does not report macro expansion time"}}})",
           "Procedural macros\n"
           "  MACRO CRATE           STATE     OWN COMPILE  DIRECT USERS  DOWNSTREAM  DOWNSTREAM TIME  CLASS\n"
           "  serde_derive@1.0.200  compiled  3.20s        2             5           1m01.0s          expensive\n"
           "  m                     fresh     unavailable  unavailable   [1]         unavailable\n"
           "  Proc-macro execution timing\n"
           "    Unavailable: rustc does not report macro expansion time\n"},
          {"none", R"({"proc_macros": {"units": []}})",
           "Procedural macros\n"
           "  No proc-macro crate was compiled or linked against in this run.\n"
           "  Proc-macro execution timing\n"
           "    Unavailable: unavailable\n"},
          {"no units to look at", R"({"unavailable": {"units": "no events"}})",
           "Procedural macros\n"
           "  Unavailable: no events\n"
           "  Proc-macro execution timing\n"
           "    Unavailable: unavailable\n"},
      });
}

json::array linking_units(int count) {
  json::array units;
  for (int i = 0; i < count; ++i)
    units.push_back(json::object{{"package", "bin" + std::to_string(i)}, {"kind", "bin"}});
  return units;
}

TEST(RenderCodegen, SettingsLinkingAndTheIncrementalDecision) {
  expect_cases(
      codegen,
      {
          {"settings, linking units and the decision",
           R"({"codegen": {"settings": [
            {"settings": {"class": "development", "role": "workspace", "opt_level": "0", "debuginfo": 2,
                          "codegen_units": "256", "lto": "false", "incremental": true}, "units": 3, "time_ns": 2500000000},
            {"settings": {"class": "release", "role": "dependency", "opt_level": 3, "debuginfo": "0",
                          "codegen_units": 16, "lto": null, "incremental": "on"}, "units": 12}],
          "linking": {"units": [{"package": "app", "version": "0.1.0", "kind": "bin", "duration_ns": 999400000,
                                 "linker": "cc", "output_bytes": 4194304},
                                {"package": "serde_derive", "kind": "proc-macro"}],
                      "unavailable": {"link_phase_ns": "rustc reports no link time"}}},
          "policy": {"incremental": {"decision": "on", "rationale": "workspace crates in development",
                                     "explanation": "no compiler cache is active"}}})",
           "Codegen and linking\n"
           "  CLASS        ROLE        OPT  DEBUG  CGU      LTO      INCR  UNITS  TIME\n"
           "  development  workspace   0    2      256      false    on    3      2.50s\n"
           "  release      dependency  3    0      default  default  off   12     unavailable\n"
           "  LINKING UNIT  KIND        UNIT TIME    LINKER  OUTPUT\n"
           "  app           bin         999ms        cc      4.0 MiB\n"
           "  serde_derive  proc-macro  unavailable          unavailable\n"
           "  Link phase timing\n"
           "    Unavailable: rustc reports no link time\n"
           "  incremental: on; workspace crates in development\n"
           "    no compiler cache is active\n"},
          {"no linking unit, no decision",
           R"({"codegen": {"settings": [{"settings": null}], "linking": {"units": []}}})",
           "Codegen and linking\n"
           "  CLASS  ROLE  OPT          DEBUG        CGU      LTO      INCR  UNITS        TIME\n"
           "               unavailable  unavailable  default  default  off   unavailable  unavailable\n"
           "  No linking unit in this run.\n"
           "  incremental: ; \n"
           "    \n"},
          {"nothing compiled", R"({"codegen": {"settings": []}, "policy": {"incremental": {"decision": "on"}}})",
           "Codegen and linking\n  Nothing was compiled in this run.\n"},
          {"no units to look at", R"({"unavailable": {"units": "no events"}})",
           "Codegen and linking\n  Unavailable: no events\n"},
      });
}

TEST(RenderCodegen, TheFirstTenLinkingUnitsAreListed) {
  json::value document = {
      {"codegen", {{"settings", json::array{json::object()}}, {"linking", {{"units", linking_units(12)}}}}}};
  std::string out;
  render::codegen_section_text(document, out);
  EXPECT_NE(out.find("  bin9 "), std::string::npos) << out;
  EXPECT_EQ(out.find("  bin10 "), std::string::npos) << out;
}

TEST(RenderCompilerCache, StatisticsAndTheirAbsence) {
  expect_cases(compiler_cache,
               {
                   {"a session through sccache",
                    R"({"cache": {"provider": "sccache", "hits": 3, "misses": 1, "state": "active", "version": "0.4.2",
            "non_cacheable": 2, "non_cacheable_reasons": {"incremental": 2, "crate-type proc-macro": {"n": [1]}},
            "requests": 6, "errors": 0, "timeouts": 0, "lookup_time_ns": 4200000, "write_time_ns": null,
            "read_bytes": 1048575, "write_bytes": 0,
            "units": {"cacheable": 4, "non_cacheable_linking": 1, "non_cacheable_incremental": 2}, "scope": "session"}})",
                    "Compiler cache\n"
                    "  sccache 0.4.2  [active]\n"
                    "  hits            3/4 cacheable requests (75%)\n"
                    "  misses          1\n"
                    "  non-cacheable   2  (incremental: 2, crate-type proc-macro: {\"n\":[1]})\n"
                    "  compile requests 6   errors 0   timeouts 0\n"
                    "  restore latency 4ms   write latency unavailable\n"
                    "  bytes restored  1024.0 KiB   bytes written 0 B\n"
                    "  units by rule   4 cacheable, 1 linking, 2 incremental\n"
                    "  scope: session\n"},
                   {"no requests: no share", R"({"cache": {"hits": 0, "misses": 0, "non_cacheable_reasons": {}}})",
                    "Compiler cache\n"
                    "  sccache unavailable  [unavailable]\n"
                    "  hits            0/0 cacheable requests\n"
                    "  misses          0\n"
                    "  non-cacheable   unavailable  \n"
                    "  compile requests unavailable   errors unavailable   timeouts unavailable\n"
                    "  restore latency unavailable   write latency unavailable\n"
                    "  bytes restored  unavailable   bytes written unavailable\n"
                    "  units by rule   unavailable cacheable, unavailable linking, unavailable incremental\n"
                    "  scope: \n"},
                   {"counts near the top of the range add up exactly",
                    R"({"cache": {"hits": 18446744073709551615, "misses": 18446744073709551615}})",
                    "Compiler cache\n"
                    "  sccache unavailable  [unavailable]\n"
                    "  hits            18446744073709551615/36893488147419103230 cacheable requests (50%)\n"
                    "  misses          18446744073709551615\n"
                    "  non-cacheable   unavailable  \n"
                    "  compile requests unavailable   errors unavailable   timeouts unavailable\n"
                    "  restore latency unavailable   write latency unavailable\n"
                    "  bytes restored  unavailable   bytes written unavailable\n"
                    "  units by rule   unavailable cacheable, unavailable linking, unavailable incremental\n"
                    "  scope: \n"},
                   {"no statistics, the provider's reason",
                    R"({"cache": {"state": "off", "unavailable": "no compiler cache is configured", "detail": "d"}})",
                    "Compiler cache\n  off: no compiler cache is configured\n"},
                   {"no statistics, the detail",
                    R"({"cache": {"state": "error", "hits": null, "detail": "the server did not answer"}})",
                    "Compiler cache\n  error: the server did not answer\n"},
                   {"no statistics, no reason", R"({"cache": {"state": "active", "unavailable": 1}})",
                    "Compiler cache\n  active: no statistics\n"},
                   {"no cache record", "{}", "Compiler cache\n  unavailable: no statistics\n"},
               });
}

TEST(RenderRecommendations, NumberedWithGainsEvidenceAndAlternatives) {
  expect_cases(recommendations,
               {
                   {"ranked recommendations",
                    R"({"recommendations": [
            {"id": "rec:cache:low-hit-rate", "title": "sccache served 0/24 requests", "category": "cache",
             "confidence": "high", "risk": "low", "effort": "small",
             "impact": {"kind": "measured", "avoidable_time_ns": 12300000000, "reclaimable_bytes": 1610612736},
             "evidence": ["0 hits, 24 misses", 3, null], "alternatives": [{"id": "keep", "action": "keep it", "suits": "CI"}],
             "verification": "zelko build twice", "compatibility": "sccache 0.4 or later", "remediation": "none"},
            {"title": "no amounts", "impact": {"kind": "measured"}, "alternatives": []},
            {"title": "space only", "impact": {"kind": "modeled", "avoidable_time_ns": 1.5e9, "reclaimable_bytes": 2147483648}},
            {"title": "a guess", "impact": {"kind": "guessed", "avoidable_time_ns": 1}, "evidence": "e"},
            {"title": "nothing known", "impact": "measured"}]})",
                    "Recommendations\n"
                    "  1. sccache served 0/24 requests\n"
                    "     id rec:cache:low-hit-rate   [cache]   confidence high, risk low, effort small, measured: "
                    "12.30s avoidable, 1.5 GiB reclaimable\n"
                    "     - 0 hits, 24 misses\n"
                    "     - 3\n"
                    "     - unavailable\n"
                    "     alternatives (choose one):\n"
                    "       * keep: keep it; suits CI\n"
                    "     verify: zelko build twice\n"
                    "     constraints: sccache 0.4 or later\n"
                    "     remediation: none\n"
                    "  2. no amounts\n"
                    "     id    []   confidence , risk , effort , measured: \n"
                    "     alternatives (choose one):\n"
                    "     verify: \n"
                    "     constraints: \n"
                    "     remediation: \n"
                    "  3. space only\n"
                    "     id    []   confidence , risk , effort , modeled: 2.0 GiB reclaimable\n"
                    "     verify: \n"
                    "     constraints: \n"
                    "     remediation: \n"
                    "  4. a guess\n"
                    "     id    []   confidence , risk , effort , gain unknown (not measured)\n"
                    "     verify: \n"
                    "     constraints: \n"
                    "     remediation: \n"
                    "  5. nothing known\n"
                    "     id    []   confidence , risk , effort , gain unknown (not measured)\n"
                    "     verify: \n"
                    "     constraints: \n"
                    "     remediation: \n"},
                   {"empty", R"({"recommendations": []})",
                    "Recommendations\n  None: the recorded evidence supports no recommendation.\n"},
                   {"missing", "{}", "Recommendations\n  None: the recorded evidence supports no recommendation.\n"},
                   {"no list", R"({"recommendations": {"id": "x"}})",
                    "Recommendations\n  None: the recorded evidence supports no recommendation.\n"},
               });
}

// --- A real report, damaged member by member -------------------------------

namespace damaged {

// The type a member has in a sound report; every mutation outside it is
// tried. `Present` tries only removal and null, `UnsignedOrNull` every other
// wrong type.
enum class Type { Text, Unsigned, Flag, List, Record, Anything, Present, UnsignedOrNull };

// What a damaged member shows where "{}" stands in the expected line: the
// empty text, "unavailable", its own value text, or nothing (the line is
// given whole).
enum class Shows { Empty, Unavailable, ValueText, Line };

struct Member {
  const char* pointer;  // JSON pointer into the report
  Type type;
  Shows shows;
  const char* line;  // whole lines of the section, "{}" where the member shows
};

Member text(const char* pointer, const char* line) { return {pointer, Type::Text, Shows::Empty, line}; }
Member measure(const char* pointer, const char* line) { return {pointer, Type::Unsigned, Shows::Unavailable, line}; }
Member value(const char* pointer, const char* line) { return {pointer, Type::Anything, Shows::ValueText, line}; }
Member fixed(const char* pointer, Type type, const char* line) { return {pointer, type, Shows::Line, line}; }

struct Mutation {
  const char* name;
  std::optional<json::value> value;  // none: the member is removed
};

const std::vector<Mutation>& mutations() {
  static const std::vector<Mutation> all = {
      {"missing", std::nullopt},     {"null", json::value(nullptr)}, {"boolean", json::value(true)},
      {"string", json::value("zz")}, {"negative", json::value(-3)},  {"fraction", json::value(2.5)},
      {"unsigned", json::value(7u)}, {"array", json::array{1, "b"}}, {"object", json::object{{"k", 1}}}};
  return all;
}

bool of_its_type(Type type, const std::optional<json::value>& value) {
  if (!value) return type == Type::UnsignedOrNull;
  switch (type) {
    case Type::Text:
      return value->is_string();
    case Type::Unsigned:
      return render::is_unsigned(*value);
    case Type::Flag:
      return value->is_bool();
    case Type::List:
      return value->is_array();
    case Type::Record:
      return value->is_object();
    case Type::Anything:
      return false;
    case Type::Present:
      return !value->is_null();
    case Type::UnsignedOrNull:
      return value->is_null() || of_its_type(Type::Unsigned, value);
  }
  return false;
}

std::string shown(Shows shows, const std::optional<json::value>& value) {
  switch (shows) {
    case Shows::Empty:
      return "";
    case Shows::Unavailable:
      return "unavailable";
    case Shows::ValueText:
      return render::value_text(value ? *value : json::value(nullptr));
    case Shows::Line:
      return "";
  }
  return "";
}

// Runs of blanks as one, none at a line's end: a table realigns around a
// cell whose text changed, which the exact cases above check.
std::string squeezed(std::string_view text) {
  std::string out = "\n";
  for (char c : text) {
    if (c == '\n')
      while (out.back() == ' ') out.pop_back();
    if (c == ' ' && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Sets or removes the member; false when its parent is an array, whose
// elements are never missing, only damaged.
bool set_member(json::value& document, std::string_view pointer, const std::optional<json::value>& value) {
  const auto slash = pointer.rfind('/');
  std::error_code ec;
  json::value* parent = document.find_pointer(pointer.substr(0, slash), ec);
  EXPECT_TRUE(parent) << pointer;
  if (!parent) return false;
  const std::string name(pointer.substr(slash + 1));
  if (auto* object = parent->if_object()) {
    if (value)
      (*object)[name] = *value;
    else
      object->erase(name);
    return true;
  }
  auto* array = parent->if_array();
  const std::size_t index = std::stoul(name);
  EXPECT_TRUE(array && index < array->size()) << pointer;
  if (!array || index >= array->size() || !value) return false;
  (*array)[index] = *value;
  return true;
}

json::value real_report() {
  auto value = util::read_json_file(fs::path(ZELKO_TEST_SOURCE_DIR) / "tests/support/analysed_report.json");
  EXPECT_TRUE(value) << "tests/support/analysed_report.json";
  return value ? *value : json::value();
}

void expect_fallbacks(const Renderer& render_section, const std::vector<Member>& members) {
  const json::value report = real_report();
  for (const auto& member : members)
    for (const auto& mutation : mutations()) {
      if (of_its_type(member.type, mutation.value)) continue;
      json::value document = report;
      if (!set_member(document, member.pointer, mutation.value)) continue;
      std::string out;
      render_section(document, out, {});
      std::string line = member.line;
      if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, shown(member.shows, mutation.value));
      EXPECT_NE(squeezed(out).find(squeezed(line + "\n")), std::string::npos)
          << member.pointer << " " << mutation.name << ":\n"
          << out;
    }
}

}  // namespace damaged

using damaged::fixed;
using damaged::measure;
using damaged::text;
using damaged::Type;
using damaged::value;

TEST(RenderDuplication, EachDamagedMemberOfARealReportFallsBack) {
  damaged::expect_fallbacks(
      duplication,
      {
          text("/duplication/versions/1/name",
               "  {}: necessary (the versions are SemVer-incompatible; each stays until the dependents on one path "
               "move to the other's major version)"),
          text("/duplication/versions/1/state",
               "  cfg-if: {} (the versions are SemVer-incompatible; each stays until the dependents on one path move "
               "to the other's major version)"),
          text("/duplication/versions/1/explanation", "  cfg-if: necessary ({})"),
          fixed("/duplication/versions/1/versions", Type::List,
                "  cfg-if: necessary (the versions are SemVer-incompatible; each stays until the dependents on one "
                "path move to the other's major version)\n  Build variants (same package built more than once):"),
          text("/duplication/versions/1/versions/0/version",
               "    {} compile unavailable via a@0.1.0 -> cfg-if@0.1.10 [dev]"),
          measure("/duplication/versions/1/versions/1/observed_compile_ns",
                  "    1.0.0 compile {} via a@0.1.0 -> cfg-if@1.0.0"),
          fixed("/duplication/versions/1/versions/1/required_by", Type::List, "    1.0.0 compile 818ms via"),
          value("/duplication/versions/1/versions/1/required_by/1", "    1.0.0 compile 818ms via a@0.1.0 -> {}"),
          fixed("/duplication/versions/1", Type::Record, "  : ()"),
          fixed("/duplication/versions", Type::List,
                "  Multiple versions: unavailable: no dependency resolution for this run"),
          text("/duplication/variants/1/package", "    {}@0.1.0 [lib] potentially-reducible: feature-set"),
          text("/duplication/variants/1/version", "    shared@{} [lib] potentially-reducible: feature-set"),
          text("/duplication/variants/1/kind", "    shared@0.1.0 [{}] potentially-reducible: feature-set"),
          text("/duplication/variants/1/state", "    shared@0.1.0 [lib] {}: feature-set"),
          fixed("/duplication/variants/1/causes", Type::List, "    shared@0.1.0 [lib] potentially-reducible:"),
          value("/duplication/variants/1/causes/0", "    shared@0.1.0 [lib] potentially-reducible: {}"),
          fixed("/duplication/variants/1", Type::Record,
                "    @ [] :\n  duplicate units: 2 time: 890ms bytes: 478.0 KiB"),
          text("/duplication/variants/1/variants/1/mode", "      {} target features [x] 906ms dependents: a, a"),
          text("/duplication/variants/1/variants/1/role", "      build {} features [x] 906ms dependents: a, a"),
          fixed("/duplication/variants/1/variants/1/features", Type::List,
                "      build target features [] 906ms dependents: a, a"),
          value("/duplication/variants/1/variants/1/features/0",
                "      build target features [{}] 906ms dependents: a, a"),
          measure("/duplication/variants/1/variants/1/dur_ns", "      build target features [x] {} dependents: a, a"),
          fixed("/duplication/variants/1/variants/1/dependents", Type::List,
                "      build target features [x] 906ms dependents:"),
          value("/duplication/variants/1/variants/1/dependents/0",
                "      build target features [x] 906ms dependents: {}, a"),
          fixed("/duplication/variants/1/variants/1", Type::Record, "      features [] unavailable dependents:"),
          fixed("/duplication/variants/1/variants", Type::List,
                "    shared@0.1.0 [lib] potentially-reducible: feature-set\n  duplicate units: 2 time: 890ms bytes: "
                "478.0 KiB"),
          fixed("/duplication/variants", Type::List, "  Build variants: none found among observed units."),
          value("/duplication/summary/duplicate_units", "  duplicate units: {} time: 890ms bytes: 478.0 KiB"),
          measure("/duplication/summary/duplicate_time_ns", "  duplicate units: 2 time: {} bytes: 478.0 KiB"),
          measure("/duplication/summary/duplicate_bytes", "  duplicate units: 2 time: 890ms bytes: {}"),
          fixed("/duplication/summary", Type::Record,
                "  duplicate units: unavailable time: unavailable bytes: unavailable"),
          fixed(
              "/duplication", Type::Record,
              "Duplication\n  Multiple versions: unavailable: no dependency resolution for this run\n  Build variants: "
              "none found among observed units.\n  duplicate units: unavailable time: unavailable bytes: unavailable"),
          fixed("/unavailable", Type::Record, "    1.0.0 compile 818ms via a@0.1.0 -> cfg-if@1.0.0"),
      });
}

TEST(RenderBuildScripts, EachDamagedMemberOfARealReportFallsBack) {
  damaged::expect_fallbacks(
      build_scripts,
      {
          text("/build_scripts/0/package", "  {}@0.1.0 ran 11ms 1.13s 1 file, 0 env 4.0 KiB 1 observed"),
          text("/build_scripts/0/version", "  a{} ran 11ms 1.13s 1 file, 0 env 4.0 KiB 1 observed"),
          fixed("/build_scripts/0/ran_in_session", Type::Flag,
                "  a@0.1.0 not run 11ms 1.13s 1 file, 0 env 4.0 KiB 1 observed"),
          measure("/build_scripts/0/duration_ns", "  a@0.1.0 ran {} 1.13s 1 file, 0 env 4.0 KiB 1 observed"),
          measure("/build_scripts/0/compile_ns", "  a@0.1.0 ran 11ms {} 1 file, 0 env 4.0 KiB 1 observed"),
          fixed("/build_scripts/0/has_rerun_directives", Type::Flag,
                "  a@0.1.0 ran 11ms 1.13s none 4.0 KiB 1 observed"),
          value("/build_scripts/0/rerun_if_changed", "  a@0.1.0 ran 11ms 1.13s {} file, 0 env 4.0 KiB 1 observed"),
          fixed("/build_scripts/0/rerun_if_env_changed", Type::List,
                "  a@0.1.0 ran 11ms 1.13s 1 file, 0 env 4.0 KiB 1 observed"),
          measure("/build_scripts/0/generated_output_bytes", "  a@0.1.0 ran 11ms 1.13s 1 file, 0 env {} 1 observed"),
          fixed("/build_scripts/0/history", Type::Record,
                "  a@0.1.0 ran 11ms 1.13s 1 file, 0 env 4.0 KiB unavailable observed"),
          value("/build_scripts/0/history/runs", "  a@0.1.0 ran 11ms 1.13s 1 file, 0 env 4.0 KiB {} observed"),
          text("/build_scripts/0/state",
               "  a@0.1.0 ran 11ms 1.13s 1 file, 0 env 4.0 KiB 1{}\n  No broad invalidation detected."),
          fixed("/build_scripts/0", Type::Record,
                "  not run unavailable unavailable none unavailable unavailable\n  No broad invalidation detected."),
          fixed("/build_scripts", Type::List, "  No build script was involved in the units compiled by this run."),
      });
}

TEST(RenderProcMacros, EachDamagedMemberOfARealReportFallsBack) {
  damaged::expect_fallbacks(
      proc_macros,
      {
          text("/proc_macros/units/1/package", "  {}@0.1.0 compiled 1.09s 2 2 778ms observed"),
          text("/proc_macros/units/1/version", "  serde_derive{} compiled 1.09s 2 2 778ms observed"),
          text("/proc_macros/units/1/freshness", "  serde_derive@0.1.0 {} 1.09s 2 2 778ms observed"),
          measure("/proc_macros/units/1/compile_ns", "  serde_derive@0.1.0 compiled {} 2 2 778ms observed"),
          value("/proc_macros/units/1/direct_dependents", "  serde_derive@0.1.0 compiled 1.09s {} 2 778ms observed"),
          value("/proc_macros/units/1/downstream_units", "  serde_derive@0.1.0 compiled 1.09s 2 {} 778ms observed"),
          measure("/proc_macros/units/1/downstream_compile_ns", "  serde_derive@0.1.0 compiled 1.09s 2 2 {} observed"),
          text("/proc_macros/units/1/state",
               "  serde_derive@0.1.0 compiled 1.09s 2 2 778ms {}\n  Proc-macro execution timing"),
          fixed("/proc_macros/units/1", Type::Record,
                "  unavailable unavailable unavailable unavailable\n  Proc-macro execution timing"),
          fixed("/proc_macros/units", Type::List,
                "  No proc-macro crate was compiled or linked against in this run.\n  Proc-macro execution timing"),
          value("/proc_macros/unavailable/execution_time_ns", "  Proc-macro execution timing\n    Unavailable: {}"),
          fixed("/proc_macros/unavailable", Type::Record,
                "  Proc-macro execution timing\n    Unavailable: unavailable"),
          fixed("/proc_macros", Type::Record,
                "  No proc-macro crate was compiled or linked against in this run.\n  Proc-macro execution timing\n    "
                "Unavailable: unavailable"),
      });
}

TEST(RenderCodegen, EachDamagedMemberOfARealReportFallsBack) {
  damaged::expect_fallbacks(
      codegen,
      {
          text("/codegen/settings/0/settings/class", "  {} host 0 0 default default on 2 2.22s"),
          text("/codegen/settings/0/settings/role", "  development {} 0 0 default default on 2 2.22s"),
          value("/codegen/settings/0/settings/opt_level", "  development host {} 0 default default on 2 2.22s"),
          value("/codegen/settings/0/settings/debuginfo", "  development host 0 {} default default on 2 2.22s"),
          fixed("/codegen/settings/0/settings/codegen_units", Type::Text,
                "  development host 0 0 default default on 2 2.22s"),
          fixed("/codegen/settings/0/settings/lto", Type::Text, "  development host 0 0 default default on 2 2.22s"),
          fixed("/codegen/settings/0/settings/incremental", Type::Flag,
                "  development host 0 0 default default off 2 2.22s"),
          fixed("/codegen/settings/0/settings", Type::Record, "  unavailable unavailable default default off 2 2.22s"),
          value("/codegen/settings/0/units", "  development host 0 0 default default on {} 2.22s"),
          measure("/codegen/settings/0/time_ns", "  development host 0 0 default default on 2 {}"),
          fixed("/codegen/settings/0", Type::Record,
                "  unavailable unavailable default default off unavailable unavailable"),
          fixed("/codegen/settings", Type::List, "Codegen and linking\n  Nothing was compiled in this run."),
          text("/codegen/linking/units/3/package", "  {} bin 575ms platform default 4.1 MiB\n  Link phase timing"),
          text("/codegen/linking/units/3/kind", "  a {} 575ms platform default 4.1 MiB"),
          measure("/codegen/linking/units/3/duration_ns", "  a bin {} platform default 4.1 MiB"),
          text("/codegen/linking/units/3/linker", "  a bin 575ms {} 4.1 MiB"),
          measure("/codegen/linking/units/3/output_bytes", "  a bin 575ms platform default {}"),
          fixed("/codegen/linking/units/3", Type::Record, "  unavailable unavailable\n  Link phase timing"),
          fixed("/codegen/linking/units", Type::List,
                "  No linking unit in this run.\n  incremental: cargo-default; no policy override; Cargo's profile "
                "settings decide"),
          value("/codegen/linking/unavailable/link_phase_ns", "  Link phase timing\n    Unavailable: {}"),
          fixed("/codegen/linking", Type::Record, "  No linking unit in this run."),
          text("/policy/incremental/decision",
               "  incremental: {}; no policy override; Cargo's profile settings decide"),
          text("/policy/incremental/rationale", "  incremental: cargo-default; {}"),
          text("/policy/incremental/explanation",
               "  incremental: cargo-default; no policy override; Cargo's profile settings decide\n    {}"),
          fixed("/policy", Type::Record, "  incremental: ;\n"),
      });
}

TEST(RenderCompilerCache, EachDamagedMemberOfARealReportFallsBack) {
  damaged::expect_fallbacks(
      compiler_cache,
      {
          fixed("/cache/hits", Type::Present, "Compiler cache\n  local: no statistics"),
          fixed("/cache/hits", Type::UnsignedOrNull, "  hits 0/2 cacheable requests (0%)"),
          fixed("/cache/misses", Type::Unsigned, "  hits 0/0 cacheable requests\n  misses 0"),
          value("/cache/version", "  sccache {} [local]"),
          value("/cache/state", "  sccache unavailable [{}]"),
          value("/cache/non_cacheable", "  non-cacheable {} (crate-type: 4, incremental: 2)"),
          fixed("/cache/non_cacheable_reasons", Type::Record, "  non-cacheable 6"),
          value("/cache/requests", "  compile requests {} errors 0 timeouts 0"),
          value("/cache/errors", "  compile requests 8 errors {} timeouts 0"),
          value("/cache/timeouts", "  compile requests 8 errors 0 timeouts {}"),
          measure("/cache/lookup_time_ns", "  restore latency {} write latency 1ms"),
          measure("/cache/write_time_ns", "  restore latency 0ms write latency {}"),
          measure("/cache/read_bytes", "  bytes restored {} bytes written unavailable"),
          measure("/cache/write_bytes", "  bytes restored unavailable bytes written {}"),
          value("/cache/units/cacheable", "  units by rule {} cacheable, 4 linking, 2 incremental"),
          value("/cache/units/non_cacheable_linking", "  units by rule 2 cacheable, {} linking, 2 incremental"),
          value("/cache/units/non_cacheable_incremental", "  units by rule 2 cacheable, 4 linking, {} incremental"),
          fixed("/cache/units", Type::Record,
                "  units by rule unavailable cacheable, unavailable linking, unavailable incremental"),
          text("/cache/scope", "  scope: {}"),
          fixed("/cache", Type::Record, "Compiler cache\n  unavailable: no statistics"),
      });
}

TEST(RenderRecommendations, EachDamagedMemberOfARealReportFallsBack) {
  damaged::expect_fallbacks(
      recommendations,
      {
          text("/recommendations/1/title", "  2. {}"),
          text("/recommendations/1/id",
               "     id {} [cache] confidence high, risk low, effort low, gain unknown (not measured)"),
          text("/recommendations/1/category",
               "     id rec:cache-strategy:incremental-vs-sccache [{}] confidence high, risk low, effort low, gain "
               "unknown (not measured)"),
          text("/recommendations/1/confidence",
               "     id rec:cache-strategy:incremental-vs-sccache [cache] confidence {}, risk low, effort low, gain "
               "unknown (not measured)"),
          text("/recommendations/1/risk",
               "     id rec:cache-strategy:incremental-vs-sccache [cache] confidence high, risk {}, effort low, gain "
               "unknown (not measured)"),
          text("/recommendations/1/effort",
               "     id rec:cache-strategy:incremental-vs-sccache [cache] confidence high, risk low, effort {}, gain "
               "unknown (not measured)"),
          fixed("/recommendations/0/impact/kind", Type::Text,
                "     id rec:duplicate-versions:arrayvec [dependencies] confidence medium, risk medium, effort low, "
                "gain unknown (not measured)"),
          fixed("/recommendations/0/impact/avoidable_time_ns", Type::Unsigned,
                "     id rec:duplicate-versions:arrayvec [dependencies] confidence medium, risk medium, effort low, "
                "measured:"),
          fixed("/recommendations/0/impact", Type::Record,
                "     id rec:duplicate-versions:arrayvec [dependencies] confidence medium, risk medium, effort low, "
                "gain unknown (not measured)"),
          value("/recommendations/0/evidence/0",
                "     - {}\n     - 0.7.2 from the registry https://github.com/rust-lang/crates.io-index is required "
                "via a@0.1.0 -> arrayvec@0.7.2"),
          fixed(
              "/recommendations/0/evidence", Type::List,
              "     id rec:duplicate-versions:arrayvec [dependencies] confidence medium, risk medium, effort low, "
              "measured: 1.85s avoidable\n     verify: point every dependent at one source of the crate (the same "
              "registry, git or path dependency, or a `[patch]` entry), then `cargo tree -d` and the project's tests"),
          text("/recommendations/1/alternatives/0/id",
               "       * {}: keep incremental compilation; sccache then only serves dependency crates; suits a "
               "developer editing one checkout repeatedly"),
          text("/recommendations/1/alternatives/0/action",
               "       * keep-incremental: {}; suits a developer editing one checkout repeatedly"),
          text("/recommendations/1/alternatives/0/suits",
               "       * keep-incremental: keep incremental compilation; sccache then only serves dependency crates; "
               "suits {}"),
          fixed("/recommendations/1/alternatives/0", Type::Record,
                "     alternatives (choose one):\n       * : ; suits"),
          fixed("/recommendations/1/alternatives", Type::List,
                "     - workload class: local-dev\n     verify: zelko experiment --env CARGO_INCREMENTAL=0 --scenario "
                "small-edit -- build (and the same with --scenario clean for CI-like runs)"),
          text("/recommendations/1/verification",
               "     verify: {}\n     constraints: disabling incremental compilation slows repeated edits in a "
               "persistent checkout; it is not recommended for local development unless the experiment shows a win"),
          text("/recommendations/1/compatibility", "     constraints: {}\n     remediation: safe"),
          text("/recommendations/1/remediation",
               "     remediation: {}\n  3. Units that link take 58% of compile time with the platform default linker"),
          fixed("/recommendations/1", Type::Record,
                "  2.\n     id [] confidence , risk , effort , gain unknown (not measured)\n     verify:\n     "
                "constraints:\n     remediation:"),
          fixed("/recommendations", Type::List,
                "Recommendations\n  None: the recorded evidence supports no recommendation."),
      });
}

}  // namespace
