// The diagnosis sections of real builds: several versions and variants of
// one package, procedural macros with their downstream units, codegen
// settings and incremental compilation; and `analyze worktrees` over a real
// `git worktree add` checkout.

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "sections_workspace.hpp"
#include "tmux_pane.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Records a non-fatal failure if the command exits nonzero or prints text that does not parse as
// JSON. In the second case it returns a null value, so the caller still gets something to inspect.
json::value analysed(const Home& h, const std::vector<std::string>& args) {
  auto result = h.zelko(args);
  EXPECT_EQ(result.code, 0) << result.err;
  auto value = util::parse_json(result.out);
  EXPECT_TRUE(value) << result.out;
  return value ? *value : json::value();
}

// Returns the first array element that is an object and whose `member` equals the string `value`;
// later duplicates are ignored. For example, on `[{"name":"x"},{"name":"cfg-if"}]` with
// `name`/`cfg-if` it returns the second object. It returns nullptr when the input is not an array
// or nothing matches.
const json::object* find_by(const json::value& list, std::string_view member, std::string_view value) {
  if (!list.is_array()) return nullptr;
  for (const auto& element : list.get_array())
    if (const auto* object = element.if_object();
        object && object->contains(member) && object->at(member) == json::value(value))
      return object;
  return nullptr;
}

// Each step relies on the state the previous one left, so the order matters: build `a` and
// analyse, build `b` for a second variant of `shared`, clean and rebuild, then cross-build `c`.
// The test skips instead of failing when `linked_sys_home` yields nothing.
TEST(Sections, RealBuildsExplainVersionsVariantsMacrosAndCodegen) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_sections_workspace(*h);
  // The analysis reads this build's records, so a failed build stops the test here.
  auto first = h->zelko({"build", "-p", "a"});
  ASSERT_EQ(first.code, 0) << first.err;

  auto report = analysed(*h, {"analyze", "--format", "json"});
  // A section counts as present only if it is absent from the `unavailable` object.
  for (const char* section : {"duplication", "proc_macros", "codegen", "policy.incremental"})
    EXPECT_FALSE(report.at("unavailable").as_object().contains(section)) << section;

  // Cargo's resolved graph: cfg-if in two incompatible versions, the old one
  // only through a dev-dependency; arrayvec twice from two sources.
  const auto& versions = report.at("duplication").at("versions");
  const auto* cfg_if = find_by(versions, "name", "cfg-if");
  ASSERT_TRUE(cfg_if) << versions;
  EXPECT_EQ(cfg_if->at("state"), "necessary");
  const auto* old = find_by(cfg_if->at("versions"), "version", "0.1.10");
  ASSERT_TRUE(old);
  // Comparing the serialized text also fixes the order of `required_by`, not just its contents.
  EXPECT_EQ(json::serialize(old->at("required_by")), R"(["a@0.1.0","cfg-if@0.1.10 [dev]"])");
  // The old version is expected to carry no compile time from this build.
  EXPECT_TRUE(old->at("observed_compile_ns").is_null());
  const auto* arrayvec = find_by(versions, "name", "arrayvec");
  ASSERT_TRUE(arrayvec) << versions;
  EXPECT_EQ(arrayvec->at("state"), "separate-sources");

  // paste, a registry macro, with a's library downstream of it.
  const auto* paste = find_by(report.at("proc_macros").at("units"), "package", "paste");
  ASSERT_TRUE(paste) << report.at("proc_macros");
  EXPECT_EQ(paste->at("direct_dependents"), 1);
  // `to_number` throws if the member is missing a numeric type or does not fit, so the type is
  // checked as well as the bound.
  EXPECT_GE(paste->at("downstream_units").to_number<std::uint64_t>(), 1u);
  EXPECT_GT(paste->at("downstream_compile_ns").to_number<std::uint64_t>(), 0u);

  // The dev profile: dependencies without incremental state, the member with.
  const auto& codegen = report.at("codegen");
  EXPECT_EQ(codegen.at("requested_profile"), "dev");
  // Totals are summed across all settings groups, so the bounds hold however units are split among
  // groups. Every group must also be of class `development`.
  std::uint64_t workspace_units = 0, dependency_units = 0;
  for (const auto& group : codegen.at("settings").as_array()) {
    workspace_units += group.at("workspace_units").to_number<std::uint64_t>();
    dependency_units += group.at("dependency_units").to_number<std::uint64_t>();
    EXPECT_EQ(group.at("settings").at("class"), "development");
  }
  EXPECT_GE(workspace_units, 2u);   // a and shared
  EXPECT_GE(dependency_units, 3u);  // paste, cfg-if, arrayvec
  const auto& incremental = report.at("policy").at("incremental");
  EXPECT_EQ(incremental.at("sccache_conflict"), false);
  EXPECT_GE(incremental.at("observed").at("units_incremental").to_number<std::uint64_t>(), 1u);
  // `find` gives npos when the phrase is missing from the explanation.
  EXPECT_NE(incremental.at("explanation").as_string().find("no compiler cache is active"), std::string::npos);

  // `-p b` asks `shared` without the feature a asked for: a second variant.
  ASSERT_EQ(h->zelko({"build", "-p", "b"}).code, 0);
  // Only the duplication section is requested here, so its members sit at the top level of the
  // result.
  auto duplication = analysed(*h, {"analyze", "duplication", "--format", "json"});
  const auto* shared = find_by(duplication.at("variants"), "package", "shared");
  ASSERT_TRUE(shared) << duplication;
  EXPECT_EQ(json::serialize(shared->at("causes")), R"(["feature-set"])");
  EXPECT_EQ(shared->at("state"), "potentially-reducible");
  // In stem order: one of this run, one remembered by the index.
  std::set<std::string> observed;
  for (const auto& variant : shared->at("variants").as_array())
    observed.insert(std::string(variant.at("observed_in").as_string()).substr(0, 4));
  EXPECT_EQ(observed, (std::set<std::string>{"this", "run "}));

  // After `cargo clean` the earlier variants' artifacts are gone with them.
  ASSERT_EQ(h->zelko({"clean"}).code, 0);
  ASSERT_EQ(h->zelko({"build", "-p", "b"}).code, 0);
  auto cleaned = analysed(*h, {"analyze", "duplication", "--format", "json"});
  // After the clean and a fresh build, `shared` must not appear among the variants at all.
  EXPECT_FALSE(find_by(cleaned.at("variants"), "package", "shared")) << cleaned;

  // With `--target`, the build script's cfg-if is built for the host apart
  // from the target's: both are needed.
  auto rustc = run(platform::Command("rustc", {"-vV"}));
  const auto host = rustc.out.find("host: ");
  ASSERT_NE(host, std::string::npos) << rustc.out;
  // For a line such as "host: x86_64-unknown-linux-gnu", the 6 skips "host: " and the length runs
  // up to the newline. If no newline follows, npos makes the length huge and `substr` takes the
  // rest of the output.
  const std::string triple = rustc.out.substr(host + 6, rustc.out.find('\n', host) - host - 6);
  ASSERT_EQ(h->zelko({"build", "-p", "c", "--target", triple}).code, 0);
  auto cross = analysed(*h, {"analyze", "duplication", "--format", "json"});
  const auto* cfg = find_by(cross.at("variants"), "package", "cfg-if");
  ASSERT_TRUE(cfg) << cross;
  EXPECT_EQ(cfg->at("state"), "necessary");
  EXPECT_EQ(json::serialize(cfg->at("causes")), R"(["host-or-target"])");
}

TEST(Sections, AGitWorktreeBuiltThroughZelkorinIsIsolatedWithIdenticalUnits) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path vendor = registry_crates(h->home.path());
  // The `.gitignore` keeps `target` out of the commit. The `.cargo` config below points builds at
  // the crates from `registry_crates`.
  write_files(h->ws, {{"Cargo.toml", lib_manifest("w", "cfg-if = \"1\"\n")},
                      {"src/lib.rs", "pub fn w() {}\n"},
                      {".gitignore", "/target\n"}});
  write_files(h->ws / ".cargo", {{"config.toml", vendored_source(vendor)}});
  commit_all(h->ws);
  // The checkout sits next to the workspace directory, not inside it.
  const fs::path checkout = h->ws.parent_path() / "feature";
  git(h->ws, {"worktree", "add", "-q", "-b", "feature", checkout.string()});
  // Both trees are built, the checkout first, so each has compiled units that the analysis can
  // compare.
  ASSERT_EQ(h->zelko({"build"}, checkout).code, 0);
  ASSERT_EQ(h->zelko({"build"}).code, 0);

  auto result = analysed(*h, {"analyze", "worktrees", "--format", "json"});
  EXPECT_EQ(result.at("repository_detected"), true);
  // Exactly one other workspace is expected; the `at(0)` below relies on that.
  ASSERT_EQ(result.at("others").as_array().size(), 1u) << result;
  const auto& other = result.at("others").at(0);
  EXPECT_EQ(other.at("same_repository"), true);
  EXPECT_EQ(other.at("state"), "isolated");
  EXPECT_GE(other.at("identical_units").to_number<std::uint64_t>(), 1u);
  bool cfg_if = false;
  for (const auto& label : other.at("sample").as_array()) cfg_if = cfg_if || label == json::value("cfg-if@1.0.0");
  EXPECT_TRUE(cfg_if) << other;
  // These three entries are matched verbatim against the last three text lines.
  EXPECT_EQ(result.at("advice").as_array().size(), 3u);

  // The text: this workspace, the checkout's row, the reuse line, the advice.
  auto text = h->zelko({"analyze", "worktrees"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const auto lines = split_lines(text.out);
  // Eight lines: the title, the workspace line, the table header, the checkout row, the reuse line
  // and three advice lines.
  ASSERT_EQ(lines.size(), 8u) << text.out;
  EXPECT_EQ(lines[0], "Worktrees and other workspaces");
  const auto& build_directory = result.at("build_directory");
  // When `build_directory` is not a string, the text shows "unavailable" in its place.
  EXPECT_EQ(lines[1], "  this workspace: " + util::json_str_field(result, "workspace") + "  (build directory " +
                          (build_directory.is_string() ? std::string(build_directory.as_string()) : "unavailable") +
                          ")");
  EXPECT_TRUE(is_table_header(lines[2])) << lines[2];
  // The row must open with the root path padded by two spaces on each side. The regex then checks
  // the rest of the row.
  const std::string root_cell = "  " + std::string(other.at("root").as_string()) + "  ";
  ASSERT_TRUE(lines[3].starts_with(root_cell)) << lines[3];
  // After "yes" and "isolated" comes the unit count from the JSON. Next is a duration in one of
  // three forms, e.g. "850ms", "1.25s" or "2m03.4s". Last is a size, e.g. "512 B" or "3.4 MiB".
  const std::regex row_rest(
      " *yes +isolated +" + std::to_string(other.at("identical_units").to_number<std::uint64_t>()) +
      " +([0-9]+ms|[0-9]+\\.[0-9]{2}s|[0-9]+m[0-9]{2}\\.[0-9]s) +([0-9]+ B|[0-9]+\\.[0-9] [KMG]iB)");
  EXPECT_TRUE(std::regex_match(lines[3].substr(root_cell.size()), row_rest)) << lines[3];
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex("  potential cross-worktree reuse: " +
                           std::to_string(result.at("summary").at("duplicate_units").to_number<std::uint64_t>()) +
                           " unit\\(s\\), .+ of compile time, .+ stored twice")))
      << lines[4];
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(lines[5 + i], "  - " + std::string(result.at("advice").at(i).as_string()));
  // The same command is run in a tmux pane at three widths. Its tables must fit each width and
  // agree with the plain output.
  for (std::size_t columns : {60u, 80u, 120u})
    expect_tables_fit(tmux_screen(*h, columns, {"analyze", "worktrees"}, h->ws), text.out, columns,
                      "analyze worktrees");

  // The other workspace's newest session was analysed and stays recorded.
  const fs::path other_store = h->home / "workspaces" / store::workspace_id(checkout);
  EXPECT_EQ(std::distance(fs::directory_iterator(other_store / "runs"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(other_store / "sessions"), fs::directory_iterator()), 1);
}

}  // namespace
