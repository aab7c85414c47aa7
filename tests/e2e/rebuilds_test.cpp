// Rebuild reasons of real builds recorded through the front end: one
// workspace taken through a table of real edits, each build's rebuilt units
// read back through `zelko analyze rebuilds`, and a build script without
// rerun directives that keeps running.

#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "rustup_stable.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// app (bin) uses leaf, which reads a variable at compile time and has a
// feature, and scripted, whose build script prints no rerun directive.
Files rebuild_workspace() {
  // leaf's option_env! makes its compiled output depend on REBUILD_PROBE_VALUE, so later steps can
  // change only that variable. scripted's build.rs prints no rerun directive, so Cargo reruns it
  // whenever a file in the package changes, which the touch step relies on.
  return {
      {"Cargo.toml", "[workspace]\nmembers = [\"leaf\", \"scripted\", \"app\"]\nresolver = \"2\"\n"},
      {"leaf/Cargo.toml", lib_manifest("leaf") + "\n[features]\nx = []\n"},
      {"leaf/src/lib.rs", "pub fn probe() -> Option<&'static str> { option_env!(\"REBUILD_PROBE_VALUE\") }\n"},
      {"scripted/Cargo.toml", lib_manifest("scripted")},
      {"scripted/build.rs", "fn main() {}\n"},
      {"scripted/src/lib.rs", "pub fn two() -> u32 { 2 }\n"},
      {"app/Cargo.toml", lib_manifest("app", "leaf = { path = \"../leaf\" }\nscripted = { path = \"../scripted\" }\n")},
      {"app/src/main.rs", "fn main() { println!(\"{:?} {}\", leaf::probe(), scripted::two()); }\n"},
  };
}

// One build in the sequence. The edit runs first, the build gets args and env, and expect is
// checked against the analysis of that build. All steps share one workspace and target, so each
// expectation depends on what the earlier steps left behind.
struct Step {
  const char* name;
  // Empty for steps whose only change is in args or env.
  std::function<void(const fs::path& ws)> edit;
  std::vector<std::string> args;
  // Set on the build command only, never on the later `analyze` call; a step without the variables
  // a previous step had sees them as changed.
  std::vector<std::pair<std::string, std::string>> env;
  // package -> expected reason, and a text its detail or evidence holds.
  std::vector<std::tuple<const char*, const char*, const char*>> expect;
};

// Now, not later: a time in the future would rebuild the file's units on
// every build until the clock passes it.
void touch(const fs::path& file) { fs::last_write_time(file, fs::file_time_type::clock::now()); }

// Returns the first row in "units" for the package whose kind is not build-script, so a package's
// build-script units never stand in for its library or binary row. Returns nullptr when "units" is
// missing, is not an array, or has no matching row. The pointer is into section.
const json::object* row_of(const json::value& section, const std::string& package) {
  const auto* rows = util::json_member(section, "units");
  if (!rows || !rows->is_array()) return nullptr;
  for (const auto& row : rows->get_array())
    if (util::json_str_field(row, "package") == package && util::json_str_field(row, "kind") != "build-script")
      return &row.get_object();
  return nullptr;
}

// Joins detail and each string evidence entry with " | ", so one substring search covers both.
// Non-string evidence entries are skipped.
std::string all_text(const json::object& row) {
  std::string text = util::json_str_field(row, "detail");
  if (const auto* evidence = row.if_contains("evidence"); evidence && evidence->is_array())
    for (const auto& line : evidence->get_array())
      if (line.is_string()) text += " | " + std::string(line.get_string());
  return text;
}

// The steps run in order, and each one isolates a single difference from the one before. "variable
// read by option_env!" sets only the probe variable. "RUSTFLAGS" keeps the probe value, so only
// the flags differ. "features" keeps both. Each later step likewise keeps everything but its own
// change.
TEST(Rebuilds, RealEditsGiveTheirReasons) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, rebuild_workspace());
  // Outside the workspace, so the last step's output directory is new to the analysis.
  const fs::path other_dir = h->work.path() / "other-target";
  const std::vector<std::pair<std::string, std::string>> probe = {{"REBUILD_PROBE_VALUE", "1"}};
  // Carries the probe value on, so steps after RUSTFLAGS do not also see an environment change.
  const std::vector<std::pair<std::string, std::string>> flags = {{"REBUILD_PROBE_VALUE", "1"},
                                                                  {"RUSTFLAGS", "--cfg zelko_probe"}};
  const Step steps[] = {
      {"first build", {}, {"build"}, {}, {{"leaf", "new", "first time"}, {"app", "new", ""}}},
      {"touch",
       [](const fs::path& ws) {
         touch(ws / "leaf/src/lib.rs");
         touch(ws / "scripted/src/lib.rs");
       },
       {"build"},
       {},
       {{"leaf", "source", "timestamp-only change (content identical): "}, {"app", "dependency", "rebuilt because "}}},
      {"edit",
       [](const fs::path& ws) {
         write_files(ws, {{"leaf/src/lib.rs",
                           "pub fn probe() -> Option<&'static str> { "
                           "option_env!(\"REBUILD_PROBE_VALUE\").or(None) }\n"}});
       },
       {"build"},
       {},
       {{"leaf", "source", "leaf/src/lib.rs (modified)"}}},
      {"variable read by option_env!",
       {},
       {"build"},
       probe,
       {{"leaf", "environment", "environment changed since run"}}},
      {"RUSTFLAGS", {}, {"build"}, flags, {{"leaf", "rustflags", "rustflags changed since run"}}},
      {"features",
       {},
       {"build", "-p", "leaf", "--features", "x"},
       flags,
       {{"leaf", "feature-set", "features [] -> [x]"}}},
      {"release", {}, {"build", "--release"}, flags, {{"leaf", "profile", "profile settings ["}}},
      {"clean", {}, {"clean"}, flags, {}},
      {"after clean",
       {},
       {"build", "--release"},
       flags,
       {{"leaf", "cache-miss", "a successful `cargo clean` was recorded since"}}},
      {"another target directory",
       {},
       {"build", "--release", "--target-dir", other_dir.string()},
       flags,
       {{"leaf", "cache-miss", "the output directory differs"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The edit happens before the build so that this build, and not the next, is the one that sees
    // it.
    if (step.edit) step.edit(h->ws);
    auto build = h->command(zelko_exe(), step.args, h->ws);
    for (const auto& [name, value] : step.env) build.set_env(name, value);
    auto built = run(build);
    ASSERT_EQ(built.code, 0) << built.out << built.err;
    // Reads back the rebuild record of the build just run.
    auto shown = h->zelko({"analyze", "rebuilds", "--format", "json"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    auto section = util::parse_json(shown.out);
    ASSERT_TRUE(section && section->is_object()) << shown.out;
    // Only the packages listed are checked; other rows may hold any reason.
    for (const auto& [package, reason, text] : step.expect) {
      const auto* row = row_of(*section, package);
      ASSERT_TRUE(row) << package << " has no row in " << shown.out;
      EXPECT_EQ(util::json_str_field(*row, "reason"), reason) << package << ": " << json::serialize(*row);
      EXPECT_NE(all_text(*row).find(text), std::string::npos) << package << ": " << json::serialize(*row);
    }
    if (std::string_view(step.name) == "touch") {
      // The loop above has already asserted that leaf has a row, and this dereference relies on
      // it. A touch leaves the content identical, so "source" must be the only differing input.
      EXPECT_EQ(row_of(*section, "leaf")->at("differing"), json::array{"source"});
      // The script ran a second time without directives.
      auto scripts = util::parse_json(h->zelko({"analyze", "scripts", "--format", "json"}).out);
      ASSERT_TRUE(scripts && scripts->is_array());
      bool candidate = false;
      for (const auto& record : scripts->get_array())
        if (util::json_str_field(record, "package") == "scripted") {
          EXPECT_EQ(util::json_str_field(record, "state"), "over-invalidating-candidate") << json::serialize(record);
          // Compared as serialized text so the keys and their order are pinned exactly. total_ns
          // is copied from the record itself because durations vary. Two runs means the first
          // build plus the touch.
          EXPECT_EQ(json::serialize(record.at("history")),
                    R"({"runs":2,"total_ns":)" +
                        std::to_string(record.at("history").at("total_ns").to_number<std::uint64_t>()) +
                        R"(,"runs_without_directives":2})");
          candidate = true;
        }
      EXPECT_TRUE(candidate) << json::serialize(*scripts);
    }
    if (std::string_view(step.name) == "first build") {
      // On the first build no unit was known before, so the ratio has nothing to divide and is
      // null rather than a number.
      const auto& summary = section->at("summary");
      EXPECT_EQ(summary.at("previously_known"), 0);
      EXPECT_EQ(summary.at("rebuild_time_of_known_units_ns"), 0);
      EXPECT_TRUE(summary.at("invalidated_ratio").is_null());
    }
  }
  // A build that finds everything fresh has nothing to explain, and the
  // rebuild log kept every reason that was not "new".
  auto again = h->command(zelko_exe(), {"build", "--release", "--target-dir", other_dir.string()}, h->ws);
  // Same flags, profile and target directory as the last step, so every unit is fresh.
  for (const auto& [name, value] : flags) again.set_env(name, value);
  ASSERT_EQ(run(again).code, 0);
  auto shown = util::parse_json(h->zelko({"analyze", "rebuilds", "--format", "json"}).out);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("summary").at("units_compiled"), 0) << json::serialize(*shown);
  // The index is read straight from disk to check the log across all builds, not just the last.
  auto index = util::read_json_file(h->home.path() / "workspaces" / store::workspace_id(h->ws) / "index/units.json");
  ASSERT_TRUE(index);
  std::set<std::string> logged;
  // rebuild_log maps members to arrays of entries. The set collapses repeats, so a reason logged
  // by several builds counts once. "dependency" is absent because leaf has no dependencies.
  for (const auto& member : index->at("rebuild_log").as_object())
    for (const auto& entry : member.value().as_array())
      if (util::json_str_field(entry, "unit") == "leaf") logged.insert(util::json_str_field(entry, "reason"));
  EXPECT_EQ(logged,
            (std::set<std::string>{"cache-miss", "environment", "feature-set", "profile", "rustflags", "source"}));
}

// The packages of the units a section's rows say were rebuilt for a reason
// other than being new.
std::set<std::string> rebuilt_packages(const json::value& section) {
  // Rows with reason "new" are skipped, so a first build yields an empty set.
  std::set<std::string> packages;
  if (const auto* rows = util::json_member(section, "units"); rows && rows->is_array())
    for (const auto& row : rows->get_array())
      if (util::json_str_field(row, "reason") != "new") packages.insert(util::json_str_field(row, "package"));
  return packages;
}

// The root and cascading rebuilds that `cargo report rebuilds -vv` lists.
std::set<std::string> cargo_reported_packages(const std::string& report) {
  static const std::regex unit_line(R"(^\s+(?:\d+\.|-) ([A-Za-z0-9_-]+)@)");
  std::set<std::string> packages;
  std::istringstream lines(report);
  std::smatch match;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, match, unit_line)) packages.insert(match[1]);
  return packages;
}

TEST(Rebuilds, CargosOwnAnalysisNamesTheSameRebuiltUnits) {
  auto h = linked_sys_home();
  auto nightly = rustup_channel("nightly");
  if (!h || !nightly) GTEST_SKIP() << "needs rustup's stable and nightly toolchains";
  // Registers nightly under the name "night" so that "+night" in the build arguments selects it.
  ASSERT_EQ(h->zelko({"toolchain", "link", "night", nightly->string()}).code, 0);
  write_files(h->ws, rebuild_workspace());
  // -Zbuild-analysis and the config switch make nightly Cargo keep its own rebuild log, which
  // `cargo report rebuilds` reads back.
  const std::vector<std::string> build = {"+night", "build", "-Zbuild-analysis", "--config",
                                          "build.analysis.enabled=true"};
  ASSERT_EQ(h->zelko(build).code, 0);
  // Only leaf changes, so leaf rebuilds and app follows as its dependent, while scripted stays
  // fresh.
  write_files(h->ws, {{"leaf/src/lib.rs", "pub fn probe() -> Option<&'static str> { None }\n"}});
  auto second = h->zelko(build);
  ASSERT_EQ(second.code, 0) << second.err;

  auto shown = util::parse_json(h->zelko({"analyze", "rebuilds", "--format", "json"}).out);
  ASSERT_TRUE(shown);
  auto ours = rebuilt_packages(*shown);
  EXPECT_EQ(ours, (std::set<std::string>{"app", "leaf"})) << json::serialize(*shown);

  // Runs nightly Cargo directly, with the same CARGO_HOME as the builds, so it reads the log those
  // builds wrote.
  platform::Command report((*nightly / "bin/cargo").string(), {"report", "rebuilds", "-Zbuild-analysis", "-vv"});
  report.cwd = h->ws;
  report.set_env("CARGO_HOME", (h->home.path() / "cargo").string());
  report.set_env("CARGO_NET_OFFLINE", "true");
  auto cargo = run(without_outside_zelko_env(report));
  ASSERT_EQ(cargo.code, 0) << cargo.err;
  // Output and error streams are searched together, so the comparison does not depend on which
  // stream the report uses.
  EXPECT_EQ(cargo_reported_packages(cargo.out + cargo.err), ours) << cargo.out << cargo.err;
}

}  // namespace
