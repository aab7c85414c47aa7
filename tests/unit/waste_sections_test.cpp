// The analysis sections computed from a run's units: procedural macros,
// incremental compilation against the compiler cache, codegen and linking,
// variants and several versions of one package.

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support.hpp"
#include "waste/codegen.hpp"
#include "waste/duplication.hpp"
#include "waste/incremental.hpp"
#include "waste/proc_macros.hpp"
#include "waste/versions.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Builds a minimal unit in which the id doubles as package and crate name, with version 1.0.0,
// build mode, target role and registry source. The duration is optional so a test can model a unit
// with no recorded compile time, and freshness defaults to "compiled".
store::Unit unit(std::string id, std::string kind, std::optional<std::uint64_t> duration,
                 std::string freshness = "compiled") {
  store::Unit u;
  u.id = id;
  // The stem is derived from the id, so each unit in a test gets its own stem: "path" becomes
  // "path-0123456789abcdef".
  u.stem = id + "-0123456789abcdef";
  u.package = id;
  u.version = "1.0.0";
  u.crate_name = id;
  u.kind = std::move(kind);
  u.mode = "build";
  u.role = "target";
  u.source = "registry";
  u.freshness = std::move(freshness);
  u.duration_ns = duration;
  return u;
}

// Scans the named array of a serialized section for the row whose unit_id matches. It throws
// rather than returning a dangling reference, so a missing row fails the test loudly. The
// reference points into `section`, which must outlive it.
const json::object& row_of(const json::object& section, std::string_view list, std::string_view unit_id) {
  for (const auto& row : section.at(list).as_array())
    if (row.at("unit_id") == json::value(unit_id)) return row.as_object();
  throw std::runtime_error("no row " + std::string(unit_id));
}

// Each proc-macro unit is ranked first by critical-path membership, then by duration against
// kExpensiveProcMacroNs, counted inclusively: a duration equal to the constant is "expensive" and
// one nanosecond less is only "observed".
TEST(ProcMacros, StateFollowsThePathThenTheThresholdInclusive) {
  // A macro on the critical path, one at the threshold, one below it, one
  // without a duration, and a fresh one: every macro unit gets a row.
  std::vector<store::Unit> units = {unit("path", "proc-macro", 10'000'000'000),
                                    unit("at", "proc-macro", waste::kExpensiveProcMacroNs),
                                    unit("below", "proc-macro", waste::kExpensiveProcMacroNs - 1),
                                    unit("none", "proc-macro", std::nullopt),
                                    unit("lib", "lib", 7),
                                    unit("fresh", "proc-macro", 1, "fresh")};
  // DependencyLists(units.size()) gives one empty dependency list per unit, so no downstream edges
  // exist. The path list {0, 4} names "path" and also the non-macro "lib", which still gets no
  // row.
  auto section = store::serialize(waste::proc_macros_section(units, waste::DependencyLists(units.size()), {0, 4}));
  struct Case {
    const char* id;
    const char* state;
  } cases[] = {{"path", "critical-path-candidate"},
               {"at", "expensive"},
               {"below", "observed"},
               {"none", "observed"},
               {"fresh", "observed"}};
  // Streaming the id labels a failing expectation with the case that broke.
  for (const auto& c : cases) EXPECT_EQ(row_of(section, "units", c.id).at("state"), c.state) << c.id;
  // Largest compile time first, a row without one last.
  std::vector<std::string> order;
  // The expected order is path (10 s), at, below, fresh (1 ns), none: descending compile time,
  // with the row that has no duration placed after every timed one.
  for (const auto& row : section.at("units").as_array()) order.emplace_back(row.at("unit_id").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"path", "at", "below", "fresh", "none"}));
  // A missing duration is serialized as JSON null, not as 0.
  EXPECT_TRUE(row_of(section, "units", "none").at("compile_ns").is_null());
  // For this input the section's unavailable object carries exactly one member.
  EXPECT_EQ(section.at("unavailable").as_object().size(), 1u);
}

// Dependents are found by walking reverse edges transitively. Each unit is counted once no matter
// how many edges or chains reach it.
TEST(ProcMacros, DownstreamCountsEachDependentOnceThroughAnyChain) {
  // derive <- lib (two edges) <- bin; derive <- other; unrelated stands apart.
  std::vector<store::Unit> units = {unit("derive", "proc-macro", 1), unit("lib", "lib", 10), unit("bin", "bin", 100),
                                    unit("other", "lib", std::nullopt), unit("unrelated", "lib", 1000)};
  // Entry i lists the indices that unit i depends on. lib (1) depends on derive (0) twice, bin (2)
  // depends on lib, and other (3) depends on derive.
  waste::DependencyLists deps = {{}, {0, 0}, {1}, {0}, {}};
  auto section = store::serialize(waste::proc_macros_section(units, deps, {}));
  const auto& row = row_of(section, "units", "derive");
  // There are two direct dependents, lib and other; lib's duplicate edge does not count twice.
  EXPECT_EQ(row.at("direct_dependents"), 2);
  // Downstream are lib, bin and other, which is 3. The unrelated unit is not reachable from
  // derive.
  EXPECT_EQ(row.at("downstream_units"), 3);
  // 10 (lib) + 100 (bin) = 110. other has no duration and adds nothing, and unrelated's 1000 is
  // excluded.
  EXPECT_EQ(row.at("downstream_compile_ns"), 110);
  EXPECT_EQ(row.at("cacheable_by_sccache"), false);
  EXPECT_TRUE(row.at("execution_time_ns").is_null());

  // With no units at all, the section still serializes and has an empty units array.
  EXPECT_TRUE(store::serialize(waste::proc_macros_section({}, {}, {})).at("units").as_array().empty());
}

TEST(IncrementalSection, ExplainsEachCombinationOfSccacheAndIncrementalUnits) {
  // Wraps the shared helper to produce a lib unit with the incremental flag set.
  auto incremental = [](std::string id, std::optional<std::uint64_t> duration, std::string freshness = "compiled") {
    auto u = unit(std::move(id), "lib", duration, std::move(freshness));
    u.incremental = true;
    return u;
  };
  // Counted: a compiled and a restored incremental unit (one without a
  // duration) and a plain compiled one; a fresh incremental unit and a build
  // script's run count nowhere.
  std::vector<store::Unit> mixed = {incremental("a", 5), incremental("b", std::nullopt, "restored"),
                                    unit("c", "lib", 9), incremental("d", 100, "fresh"),
                                    unit("e", "build-script-run", 3)};
  // The build-script-run unit is flagged incremental too, so the test shows its kind alone keeps
  // it out of the counts.
  mixed[4].incremental = true;
  const std::vector<store::Unit> plain = {unit("c", "lib", 9)};
  // Each case pairs a raw session record with a unit set, the expected conflict flag and the
  // opening words of the explanation.
  struct Case {
    const char* record;
    const std::vector<store::Unit>* units;
    bool conflict;
    const char* starts;
  } cases[] = {
      {R"({"policy":{"cache":{"sccache_active":true}}})", &mixed, true,
       "2 unit(s) were compiled incrementally; sccache"},
      {R"({"policy":{"cache":{"sccache_active":true}}})", &plain, false, "sccache is active and no unit"},
      {R"({"policy":{"cache":{"sccache_active":"yes"}}})", &mixed, false, "2 unit(s) compiled incrementally (Cargo's"},
      {R"({})", &plain, false, "no unit was compiled incrementally"},
      {R"([1,2])", &plain, false, "no unit was compiled incrementally"},
      {R"({"policy":"x"})", &plain, false, "no unit was compiled incrementally"},
  };
  for (const auto& c : cases) {
    // parse_session_record accepts any JSON value, including an array or a policy that is a
    // string. Such records behave as if sccache were not reported.
    auto section = waste::cache_section(*c.units, store::parse_session_record(json::parse(c.record)));
    // Only a boolean true for sccache_active, combined with at least one incremental unit, gives a
    // conflict. The string "yes" does not.
    EXPECT_EQ(section.at("sccache_conflict"), c.conflict) << c.record;
    EXPECT_TRUE(section.at("explanation").as_string().starts_with(c.starts)) << section.at("explanation");
  }
  // 3 units compiled (a, b, c), 2 of them incremental (a, b), and incremental time 5: a's 5 plus
  // nothing for b's missing duration. The fresh d and the build-script run e are excluded.
  auto section = waste::cache_section(mixed, store::SessionRecord{});
  EXPECT_EQ(json::serialize(section.at("observed")),
            R"({"units_compiled":3,"units_incremental":2,"incremental_time_ns":5})");

  // The session's own record comes first; a member it already has is
  // replaced where it stands.
  auto kept = waste::cache_section(
      plain, store::parse_session_record(json::parse(
                 R"({"policy":{"incremental":{"setting":"cargo-default","observed":1,"decision":"on"}}})")));
  // Member order shows the session record's own incremental members first. The computed
  // sccache_conflict and explanation follow, and "observed" keeps its original position.
  std::vector<std::string> names;
  for (const auto& member : kept) names.emplace_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"setting", "observed", "decision", "sccache_conflict", "explanation"}));
  // The record's "observed" value 1 is overwritten by the computed object rather than kept.
  EXPECT_TRUE(kept.at("observed").is_object());
}

TEST(CodegenSection, GroupsBySettingsAndListsLinkingUnits) {
  // Builds a lib unit with the given codegen map, source and duration, each with 10 output bytes,
  // so group byte totals are multiples of 10.
  auto with = [](std::string id, std::map<std::string, std::string> codegen, std::string source,
                 std::optional<std::uint64_t> duration) {
    auto u = unit(std::move(id), "lib", duration);
    u.codegen = std::move(codegen);
    u.source = std::move(source);
    u.output_bytes = 10;
    return u;
  };
  // a, b and c share default settings and the target role. o1 and o3 differ in opt-level, and host
  // differs only in role.
  std::vector<store::Unit> units = {with("a", {}, "path", 5),
                                    with("b", {}, "registry", 7),
                                    with("c", {}, "git", std::nullopt),
                                    with("o1", {{"opt-level", "1"}}, "path", 1),
                                    with("o3", {{"opt-level", "3"}, {"lto", "fat"}}, "path", 50),
                                    with("host", {}, "registry", 2),
                                    with("fresh", {}, "registry", 1000)};
  // A host role puts an otherwise identical unit into a separate settings group.
  units[5].role = "host";
  // The fresh unit's 1000 ns appears in no group total, as groups[1]'s time of 12 shows.
  units[6].freshness = "fresh";
  // Only o3 (a bin) and a are marked as linking. Only a names a linker.
  units[4].links = true;
  units[4].kind = "bin";
  units[0].links = true;
  units[0].linker = "mold";

  // requested_profile comes from command.release in the session record.
  auto section = store::serialize(
      waste::codegen_section(units, store::parse_session_record(json::parse(R"({"command":{"release":true}})"))));
  EXPECT_EQ(section.at("requested_profile"), "release");
  const auto& groups = section.at("settings").as_array();
  // Four groups ordered by time: o3 50, defaults 12, host 2, opt-level 1 at 1.
  ASSERT_EQ(groups.size(), 4u);
  // opt-level 3 costs most; then the plain dependency group; role and
  // opt-level 1 split groups, opt-level 1 staying "development".
  EXPECT_EQ(groups[0].at("settings").at("class"), "optimized");
  // The defaults group holds a, b and c. Its time is 5 + 7 = 12, with c untimed. Only a comes from
  // a path source, so 1 workspace unit and 2 dependency units. Bytes are 3 × 10 = 30.
  EXPECT_EQ(json::serialize(groups[1]),
            R"({"settings":{"opt_level":"0","debuginfo":"0","codegen_units":null,"lto":null,"panic":"unwind",)"
            R"("incremental":false,"split_debuginfo":null,"strip":null,"class":"development","role":"target"},)"
            R"("units":3,"workspace_units":1,"dependency_units":2,"time_ns":12,"output_bytes":30})");
  EXPECT_EQ(groups[2].at("settings").at("role"), "host");
  EXPECT_EQ(groups[3].at("settings").at("opt_level"), "1");
  EXPECT_EQ(groups[3].at("settings").at("class"), "development");

  const auto& linking = section.at("linking").as_object();
  // 50 (o3) + 5 (a) = 55. The unmarked units are not included.
  EXPECT_EQ(linking.at("linking_unit_time_ns"), 55);
  // A linking unit with no linker set is reported as "platform default".
  EXPECT_EQ(row_of(linking, "units", "o3").at("linker"), "platform default");
  EXPECT_EQ(row_of(linking, "units", "o3").at("lto"), "fat");
  EXPECT_EQ(row_of(linking, "units", "a").at("linker"), "mold");
  // Linking rows are listed with the costlier unit first: o3 at 50 before a at 5.
  EXPECT_EQ(linking.at("units").as_array()[0].at("unit_id"), "o3");

  // Only a boolean true under command.release gives "release". A missing member, the string
  // "true", a null record or a non-object command all fall back to "dev".
  for (const char* record : {"{}", R"({"command":{"release":"true"}})", "null", R"({"command":[]})"})
    EXPECT_EQ(store::serialize(waste::codegen_section({}, store::parse_session_record(json::parse(record))))
                  .at("requested_profile"),
              "dev")
        << record;
  // With no opt-level at all the class is "development". Opt-level 1 is also "development" (see
  // groups[3]), while 2, 3, s and z are "optimized".
  EXPECT_EQ(store::serialize(waste::codegen_settings(unit("z", "lib", 1))).at("class"), "development");
  for (const char* level : {"2", "3", "s", "z"}) {
    auto u = unit("z", "lib", 1);
    u.codegen["opt-level"] = level;
    EXPECT_EQ(store::serialize(waste::codegen_settings(u)).at("class"), "optimized") << level;
  }
}

// Compatibility follows the leftmost nonzero component. For major ≥ 1 the majors must match, for
// 0.x the minors must match, and for 0.0.x the patches must match. Unparseable text reads as
// 0.0.0.
TEST(Versions, CompatibilityOfVersionTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool compatible;
  } cases[] = {{"1.0.0", "1.2.0", true},      {"0.3.1", "0.4.0", false},
               {"0.3.1", "0.3.9", true},      {"0.0.1", "0.0.2", false},
               {"0.0.1", "0.0.1", true},      {"1.0.0", "2.0.0", false},
               {"abc", "0.0.0", true},        {"abc", "0.0.1", false},
               {"1.2.3-beta.1", "1.9", true}, {"99999999999999999999.1", "0.1.0", true}};
  // Both texts are first reduced to three numeric components, then compared.
  for (const auto& c : cases)
    EXPECT_EQ(waste::versions_compatible(waste::version_components(c.a), waste::version_components(c.b)), c.compatible)
        << c.a << " " << c.b;
  // A pre-release suffix after '-' is dropped.
  EXPECT_EQ(waste::version_components("1.2.3-beta.1"), (std::array<std::uint64_t, 3>{1, 2, 3}));
  // A missing patch becomes 0, and "10" is read numerically, not as a decimal fraction.
  EXPECT_EQ(waste::version_components("0.10"), (std::array<std::uint64_t, 3>{0, 10, 0}));
  // A non-numeric component becomes 0.
  EXPECT_EQ(waste::version_components("1.x"), (std::array<std::uint64_t, 3>{1, 0, 0}));
}

// Members a and b; a needs cfg-if 1.0 normally and 0.1 as a dev-dependency,
// b needs arrayvec from the registry and as a path copy, shared both as a
// normal and a build dependency of a.
constexpr const char* kMetadata = R"({
  "packages":[
    {"id":"a-id","name":"a","version":"0.1.0","source":null},
    {"id":"b-id","name":"b","version":"0.1.0","source":null},
    {"id":"cfg1","name":"cfg-if","version":"1.0.0","source":"registry+x"},
    {"id":"cfg01","name":"cfg-if","version":"0.1.10","source":"registry+x"},
    {"id":"av-reg","name":"arrayvec","version":"0.7.2","source":"registry+x"},
    {"id":"av-path","name":"arrayvec","version":"0.7.2","source":null},
    {"id":"shared","name":"shared","version":"1.0.0","source":"registry+x"}],
  "workspace_members":["a-id","b-id"],
  "resolve":{"nodes":[
    {"id":"a-id","deps":[{"pkg":"cfg1","dep_kinds":[{"kind":null}]},{"pkg":"cfg01","dep_kinds":[{"kind":"dev"}]},
                         {"pkg":"shared","dep_kinds":[{"kind":null},{"kind":"build"}]}]},
    {"id":"b-id","deps":[{"pkg":"av-reg","dep_kinds":[{"kind":null}]},{"pkg":"av-path","dep_kinds":[{"kind":null}]},
                         {"pkg":"a-id","dep_kinds":[{"kind":"build"},{"kind":"dev"}]}]},
    {"id":"shared","deps":[{"pkg":"gone-id","dep_kinds":[]}]}]}})";

// The entries as the report writes them.
json::array versions_of(const json::value& metadata, const waste::VariantRecords& variants) {
  // Serializes each entry in the order multi_version_packages returns them.
  json::array out;
  for (const auto& entry : waste::multi_version_packages(metadata, variants)) out.push_back(store::serialize(entry));
  return out;
}

TEST(Versions, StatesPathsAndObservedCostFromTheResolvedGraph) {
  // s1 supplies a duration of 5 and 7 bytes for cfg-if 0.1.10.
  const auto s1 = store::parse_unit_entry(
      json::parse(R"({"package":"cfg-if","version":"0.1.10","dur_ns":5,"bytes":7})").as_object());
  // s2 has no duration and an unreadable bytes value. The expected observed figures below come out
  // the same as s1's alone.
  const auto s2 =
      store::parse_unit_entry(json::parse(R"({"package":"cfg-if","version":"0.1.10","bytes":"x"})").as_object());
  // Variants are keyed by stem. Each entry pairs a parsed record with the label that says where it
  // was observed.
  waste::VariantRecords variants = {{"s1", {&s1, "run r"}}, {"s2", {&s2, "this run"}}};
  auto versions = versions_of(json::parse(kMetadata), variants);
  // Two packages have several versions: arrayvec, from both registry and path at 0.7.2, and
  // cfg-if, at 1.0.0 and 0.1.10.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].at("name"), "arrayvec");
  EXPECT_EQ(versions[0].at("state"), "separate-sources");
  // The path copy of arrayvec is traced from the member b that requires it.
  EXPECT_EQ(json::serialize(versions[0].at("versions").at(1).at("required_by")), R"(["b@0.1.0","arrayvec@0.7.2"])");
  const auto& cfg = versions[1].as_object();
  EXPECT_EQ(cfg.at("state"), "necessary");
  const auto& old = cfg.at("versions").at(1);
  // The dev edge from a is shown as a bracketed kind after the package it leads to.
  EXPECT_EQ(json::serialize(old.at("required_by")), R"(["a@0.1.0","cfg-if@0.1.10 [dev]"])");
  EXPECT_EQ(json::serialize(old.at("direct_dependents")), R"(["a@0.1.0"])");
  EXPECT_EQ(old.at("observed_compile_ns"), 5);
  EXPECT_EQ(old.at("observed_bytes"), 7);
  // cfg-if 1.0.0 matches no variant record, so its observed time is null.
  EXPECT_TRUE(cfg.at("versions").at(0).at("observed_compile_ns").is_null());

  // The map holds pointers into `metadata`, which must stay alive while `packages` is used.
  waste::PackagesById packages;
  auto metadata = json::parse(kMetadata);
  for (const auto& p : metadata.at("packages").as_array())
    packages[std::string(p.at("id").as_string())] = &p.as_object();
  // Each package id maps to (dependent id, kind) pairs, where an empty kind adds no bracket.
  // "lost" leads only to "nowhere", which is neither a member nor a known package.
  waste::ReverseDependencies reverse = {
      {"shared", {{"a-id", ""}}}, {"a-id", {{"b-id", "build+dev"}}}, {"lost", {{"nowhere", ""}}}};
  const std::unordered_set<std::string> members = {"a-id", "b-id"};
  struct Case {
    const char* id;
    const char* path;
  } cases[] = {{"shared", R"(["a@0.1.0","shared@1.0.0"])"},
               {"a-id", R"(["b@0.1.0","a@0.1.0 [build+dev]"])"},
               {"b-id", R"(["b@0.1.0"])"},
               {"lost", "[]"},
               {"gone-id", "[]"}};
  for (const auto& c : cases)
    EXPECT_EQ(json::serialize(waste::required_by_path(c.id, reverse, members, packages)), c.path) << c.id;
  // An id missing from the package map is displayed as the raw id.
  EXPECT_EQ(waste::package_display(packages, "gone-id"), "gone-id");
}

TEST(Versions, DamagedMetadataYieldsLessNeverACrash) {
  // Each text is damaged in a different way: wrong top-level type, packages as an object,
  // non-object or unnamed package entries, a numeric version, deps and dep_kinds of the wrong
  // type, and a non-string workspace member.
  const char* cases[] = {
      "null",
      "[]",
      R"({"packages":{}})",
      R"({"packages":[1,null,{"id":3,"name":"x"},{"name":"x"},{"name":"x"}]})",
      R"({"packages":[{"id":"p","name":"x"},{"id":"q","name":"x","version":7}],"resolve":{"nodes":[{"id":"p","deps":"x"},)"
      R"({"id":"q","deps":[{"pkg":"p","dep_kinds":"x"},{"pkg":5},7]},"x"]},"workspace_members":[1,"q"]})",
  };
  for (const char* text : cases) {
    auto versions = versions_of(json::parse(text), {});
    // Whatever survives the damage is reported as separate-sources, never as a stronger state.
    for (const auto& entry : versions) EXPECT_EQ(entry.at("state"), "separate-sources") << text;
  }
  // A dependency whose kinds are unreadable counts as a plain one.
  auto damaged = versions_of(json::parse(cases[4]), {});
  ASSERT_EQ(damaged.size(), 1u);
  // p has no version and q's version is the number 7, so both display as "x@". The chain runs from
  // member q to p through a dep whose kinds are unreadable, shown without a bracket.
  EXPECT_EQ(json::serialize(damaged[0].at("versions").at(0).at("required_by")), R"(["x@","x@"])");
  // The numeric version is passed through as a number rather than rejected or converted.
  EXPECT_TRUE(damaged[0].at("versions").at(1).at("version").is_number());
}

// An index record of one variant; `print` overrides fingerprint members.
json::object index_record(const TempDir& dir, std::string stem, std::string package, json::object fields,
                          json::object print = {}, bool artifact = true) {
  // Variant artifacts live under deps in the temporary directory.
  const fs::path out = dir / "deps";
  fs::create_directories(out);
  // Writing a lib<stem>.rlib file marks the variant as still present on disk. Passing
  // artifact=false models a cleaned variant, which the duplication section drops.
  if (artifact) std::ofstream(out / ("lib" + stem + ".rlib")) << "x";
  // Every record starts with the same fingerprint, so only the members overridden through `print`
  // distinguish the variants.
  json::object fingerprint{{"compiler", "c"}, {"target", "x86_64"}, {"profile", "p"},
                           {"features", "f"}, {"rustflags", "r"},   {"environment", "e"}};
  for (const auto& member : print) fingerprint[member.key()] = member.value();
  json::object record{{"stem", stem},
                      {"out_dir", out.string()},
                      {"run", "r1"},
                      {"package", package},
                      {"version", "1.0.0"},
                      {"crate_name", package},
                      {"kind", "lib"},
                      {"mode", "build"},
                      {"role", "target"},
                      {"target", nullptr},
                      {"features", json::array()},
                      {"codegen", json::object()},
                      {"dur_ns", 1},
                      {"bytes", 1},
                      {"fingerprint", fingerprint},
                      {"inputs", json::object()}};
  // The `fields` argument overrides top-level members, such as mode, role, kind or a deliberately
  // malformed dur_ns.
  for (const auto& member : fields) record[member.key()] = member.value();
  return record;
}

// Throws when no group exists, so EXPECT_THROW can prove a package formed no group.
const json::object& group_of(const json::object& section, std::string_view package) {
  for (const auto& group : section.at("variants").as_array())
    if (group.at("package") == json::value(package)) return group.as_object();
  throw std::runtime_error("no group " + std::string(package));
}

TEST(Duplication, CausesStatesAndCostsOfVariantGroups) {
  TempDir dir;
  json::array entries = {
      // Features only.
      index_record(dir, "feat-1", "feat", {}), index_record(dir, "feat-2", "feat", {}, {{"features", "g"}}),
      // Check against build: activity; the profile follows the mode and is
      // not a cause of its own.
      index_record(dir, "mode-1", "mode", {}),
      index_record(dir, "mode-2", "mode", {{"mode", "check"}}, {{"profile", "q"}}),
      // Host and target.
      index_record(dir, "role-1", "role", {}), index_record(dir, "role-2", "role", {{"role", "host"}}),
      // Nothing visible; times 5, 3 and none.
      index_record(dir, "same-1", "same", {{"dur_ns", 5}}), index_record(dir, "same-2", "same", {{"dur_ns", 3}}),
      index_record(dir, "same-3", "same", {{"dur_ns", "x"}}),
      // Maxima of time and bytes in different variants.
      index_record(dir, "cost-1", "cost", {{"dur_ns", 10}, {"bytes", 100}}),
      index_record(dir, "cost-2", "cost", {{"dur_ns", 2}, {"bytes", 900}}),
      // Build scripts never form a group; a cleaned variant is no variant.
      index_record(dir, "bs-1", "bs", {{"kind", "build-script"}}),
      index_record(dir, "bs-2", "bs", {{"kind", "build-script"}}, {{"features", "g"}}),
      index_record(dir, "gone-1", "gone", {}), index_record(dir, "gone-2", "gone", {}, {{"features", "g"}}, false),
      // The run's own unit of this stem replaces the index record.
      index_record(dir, "run-1", "run", {}), index_record(dir, "run-2", "run", {}, {{"features", "g"}})};
  // All entries sit under a single logical key "k"; grouping is by package.
  const auto index = store::parse_unit_index(json::value{{"version", 1}, {"units", {{"k", entries}}}});

  // The run's unit takes stem run-2 and matches run-1's features, compiler and target. It leaves
  // rustflags empty, which still makes it a distinct variant.
  auto replaced = unit("run", "lib", 40);
  replaced.stem = "run-2";
  replaced.crate_name = "run";
  replaced.fingerprint.features = "f";
  replaced.fingerprint.compiler = "c";
  replaced.fingerprint.target = "x86_64";
  auto consumer = unit("consumer", "bin", 1, "fresh");
  std::vector<store::Unit> units = {replaced, consumer};
  // With null metadata the versions part is skipped. The dependency lists make consumer (index 1)
  // depend on the run unit (index 0) through two edges.
  auto section = store::serialize(waste::duplication_section(nullptr, units, {{}, {0, 0}}, index));

  struct Case {
    const char* package;
    const char* causes;
    const char* state;
  } cases[] = {{"feat", R"(["feature-set"])", "potentially-reducible"},
               {"mode", R"(["activity"])", "necessary"},
               {"role", R"(["host-or-target"])", "necessary"},
               {"same", R"(["unknown"])", "unknown"},
               {"cost", R"(["unknown"])", "unknown"}};
  for (const auto& c : cases) {
    const auto& group = group_of(section, c.package);
    EXPECT_EQ(json::serialize(group.at("causes")), c.causes) << c.package;
    EXPECT_EQ(group.at("state"), c.state) << c.package;
  }
  // 5 + 3 = 8. The variant whose dur_ns is the string "x" adds nothing.
  EXPECT_EQ(group_of(section, "same").at("total_time_ns"), 8);
  EXPECT_THROW(group_of(section, "bs"), std::runtime_error);
  EXPECT_THROW(group_of(section, "gone"), std::runtime_error);

  // The run's variant differs from the index's in its rustflags digest (empty
  // in the unit) and remembers who depends on it, once per edge.
  const auto& run = group_of(section, "run");
  EXPECT_EQ(run.at("variants").at(1).at("observed_in"), "this run");
  EXPECT_EQ(run.at("variants").at(0).at("observed_in"), "run r1");
  EXPECT_EQ(json::serialize(run.at("variants").at(1).at("dependents")), R"(["consumer","consumer"])");
  // The run group is listed first among the variants.
  EXPECT_EQ(section.at("variants").at(0).at("package"), "run");

  const auto& summary = section.at("summary").as_object();
  EXPECT_TRUE(section.at("versions").is_null());
  EXPECT_TRUE(summary.at("packages_with_multiple_versions").is_null());
  // The six groups are feat, mode, role, same, cost and run. bs forms no group because it is a
  // build script, and gone forms none because a variant was cleaned.
  EXPECT_EQ(summary.at("variant_groups"), 6);
  // feat, mode, role, run: 1 each; same: 2; cost: 1.
  EXPECT_EQ(summary.at("duplicate_units"), 7);
  // 1+1+1+1 (equal pairs), same 3, cost 2, run 1 (40 against 1).
  EXPECT_EQ(summary.at("duplicate_time_ns"), 4 + 3 + 2 - 1 + 1);
  // feat, mode and role give 1 each, same gives 3 − 1 = 2, and cost gives 1000 − 900 = 100, for a
  // total of 105.
  EXPECT_EQ(summary.at("duplicate_bytes"), 1 + 1 + 1 + 1 + 100 + 1 - 1 + 1);

  auto with_graph = json::parse(kMetadata);
  auto versions = store::serialize(waste::duplication_section(&with_graph, {}, {}, index));
  // With metadata, the version count is 2 (arrayvec and cfg-if) even though no units are passed.
  EXPECT_EQ(versions.at("summary").at("packages_with_multiple_versions"), 2);
}

TEST(Duplication, DamagedIndexesGiveFewerVariantsNeverACrash) {
  // Each index is malformed differently: null, an array, units as an array, non-array or
  // non-object entries, and records with wrong-typed or missing members.
  const char* cases[] = {"null", "[]", R"({"units":[]})", R"({"units":{"k":3,"j":[1,null,"x",[]]}})",
                         R"({"units":{"k":[{"stem":7,"out_dir":{}},{"stem":"s"}]}})"};
  const std::vector<store::Unit> units = {unit("a", "lib", 1), unit("b", "build-script-run", 1)};
  for (const char* text : cases) {
    auto section = store::serialize(
        waste::duplication_section(nullptr, units, {{}, {0}}, store::parse_unit_index(json::parse(text))));
    EXPECT_TRUE(section.at("variants").as_array().empty()) << text;
    // No variants also means zero duplicate units, not a missing summary.
    EXPECT_EQ(section.at("summary").at("duplicate_units"), 0) << text;
  }
  // A numeric version is not rendered as text; the label keeps only the package name and "@".
  EXPECT_EQ(
      waste::record_package_label(store::parse_unit_entry(json::parse(R"({"package":"x","version":3})").as_object())),
      "x@");
}

}  // namespace
