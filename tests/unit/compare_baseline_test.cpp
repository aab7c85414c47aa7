// Baseline names, files and their schema.

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "compare/baseline.hpp"
#include "compare/reference.hpp"
#include "config/config.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/layout.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(BaselineName, Rule) {
  // Names may use letters, digits, `-`, `_` and `.`, may start with `-`, end with `.` and contain
  // `..`; they may not be empty or start with `.`, and spaces, slashes, backslashes, colons and
  // non-ASCII bytes are refused.
  const std::pair<const char*, bool> cases[] = {
      {"main", true},         {"release-1.2", true}, {"a_b", true},  {"-lead", true},
      {"trail.", true},       {"a..b", true},        {"X9", true},   {"", false},
      {".hidden", false},     {"a b", false},        {"a/b", false}, {"..", false},
      {"caf\xc3\xa9", false}, {"a\\b", false},       {"a:b", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(compare::check_baseline_name(name).has_value(), valid) << name;
  // A quote in the name is escaped when the name is echoed back.
  EXPECT_EQ(compare::check_baseline_name("a \"b").error().message,
            R"(invalid baseline name "a \"b": use letters, digits, `-`, `_` and `.`)");
}

// A minimal run record with schema 1.0, reused by the tests below.
json::object run_record() {
  return json::parse(R"({"schema_version": "1.0", "kind": "run", "id": "R1", "label": "run R1",
                         "created_at": "t", "metrics": {"wall_time_ns": 1500000000}, "succeeded": true})")
      .as_object();
}

TEST(Baseline, SaveMarksTheRecordAndLoadReadsItBack) {
  TempDir root;
  auto record = run_record();
  // The last argument is the promotion time in nanoseconds; the file lands in the root's baselines
  // directory as `<name>.json`.
  auto path = compare::save_baseline(root.path(), "main", record, 1'700'000'000'123'456'789ULL);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, root / ".zelko/baselines/main.json");
  EXPECT_EQ(record.at("label"), "run R1");  // the caller's record is left alone

  auto loaded = compare::load_baseline(root.path(), "main");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Saving rewrites `label` to `baseline <name>` and appends a `baseline` member holding the name,
  // the promotion time cut to milliseconds (…123456789 ns shows as .123) and the record's `id` as
  // `from`.
  EXPECT_EQ(util::json_compact(*loaded),
            R"({"schema_version":"1.0","kind":"run","id":"R1","label":"baseline main","created_at":"t",)"
            R"("metrics":{"wall_time_ns":1500000000},"succeeded":true,)"
            R"("baseline":{"name":"main","promoted_at":"2023-11-14T22:13:20.123Z","from":"R1"}})");
  std::ifstream file(*path);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // On disk the record is pretty-printed with a final newline.
  EXPECT_EQ(text, util::json_pretty(*loaded) + "\n");

  // Promoted again, the record keeps one `baseline` member, in its place.
  auto again = compare::save_baseline(root.path(), "next", loaded->as_object(), 1'800'000'000'000'000'000ULL);
  ASSERT_TRUE(again);
  auto next = compare::load_baseline(root.path(), "next");
  ASSERT_TRUE(next);
  std::vector<std::string> members;
  for (const auto& member : next->as_object()) members.emplace_back(member.key());
  EXPECT_EQ(members.back(), "baseline");
  EXPECT_EQ(std::count(members.begin(), members.end(), "baseline"), 1);
  // `from` stays R1 because the record's id is not changed by promotion.
  EXPECT_EQ(util::json_compact(next->at("baseline")),
            R"({"name":"next","promoted_at":"2027-01-15T08:00:00.000Z","from":"R1"})");
  EXPECT_EQ(next->at("label"), "baseline next");

  // A bad name is refused before anything is written, so no `a` directory appears; the time
  // argument may be omitted here.
  auto bad = compare::save_baseline(root.path(), "a/b", record);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(root / ".zelko/baselines/a"));
}

TEST(Baseline, LoadRefusals) {
  TempDir root;
  // The directory exists, so the first case fails only for want of the file.
  fs::create_directories(compare::baselines_dir(root.path()));
  struct Case {
    const char* content;  // nullptr: no file
    std::string message;  // empty: loads
  };
  const std::string where = (root / ".zelko/baselines/b.json").string();
  // A missing file and an unparsable one give the same message. The schema check refuses 2.0 and
  // 10 but loads 1 and 1.7.x, so it is not a plain string-prefix test; a non-string or absent
  // version is printed as JSON.
  const Case cases[] = {
      {nullptr, "baseline `b` not found or unreadable at " + where + " (create it with `zelko baseline set b`)"},
      {"{ not json", "baseline `b` not found or unreadable at " + where + " (create it with `zelko baseline set b`)"},
      {R"({"schema_version": "2.0"})", R"(baseline `b` uses schema "2.0" but this Zelkorin reads 1.0)"},
      {R"({"schema_version": "10"})", R"(baseline `b` uses schema "10" but this Zelkorin reads 1.0)"},
      {R"({"schema_version": 1})", "baseline `b` uses schema 1 but this Zelkorin reads 1.0"},
      {R"({})", "baseline `b` uses schema null but this Zelkorin reads 1.0"},
      {R"({"schema_version": "1"})", ""},
      {R"({"schema_version": "1.7.x"})", ""},
  };
  for (const auto& c : cases) {
    // Removed each round so one case's file never carries over into the next.
    fs::remove(root / ".zelko/baselines/b.json");
    if (c.content) std::ofstream(root / ".zelko/baselines/b.json") << c.content;
    auto loaded = compare::load_baseline(root.path(), "b");
    if (c.message.empty())
      EXPECT_TRUE(loaded) << c.content;
    else
      EXPECT_EQ(loaded ? std::string("loaded") : loaded.error().message, c.message);
  }
  // The name rule is applied on load as well.
  EXPECT_EQ(compare::load_baseline(root.path(), ".b").error().message,
            R"(invalid baseline name ".b": use letters, digits, `-`, `_` and `.`)");
}

TEST(Baseline, ListTakesJsonStemsInByteOrder) {
  TempDir root;
  // A missing directory lists as empty.
  EXPECT_TRUE(compare::list_baselines(root.path()).empty());
  auto dir = compare::baselines_dir(root.path());
  fs::create_directories(dir / "sub.json");
  for (const char* name : {"main.json", "Zeta.json", "b.txt", "up.JSON", ".json", "a b.json"})
    std::ofstream(dir / name) << "{}";
  // Entries ending exactly in `.json` are kept by stem, including a directory and the empty stem
  // of `.json`; `.JSON` and `.txt` are not. Stems are not checked against the name rule, and
  // sorting is by byte, so `Zeta` precedes `a b`.
  EXPECT_EQ(compare::list_baselines(root.path()), (std::vector<std::string>{"", "Zeta", "a b", "main", "sub"}));
}

// References that name stored records: baselines need a workspace, and a
// benchmark is found only by the program's own identifier, never by a path.
TEST(ComparisonReference, BaselinesAndBenchmarks) {
  TempDir home, root;
  const auto layout = util::layout_at(home.path(), home / "cache");
  auto settings = config::load_effective_settings(root.path(), home / "config.toml");
  ASSERT_TRUE(settings);
  // A store for the workspace at `root`, with its files under `home`.
  store::WorkspaceStore store{"0123456789abcdef", home / "workspaces/ws", root.path()};
  const std::string id = "01M9VYXSJ2F6QEBQAK6KC9TS3V";
  fs::create_directories(store.dir / "benchmarks");
  // Only files in `benchmarks` count, and a `summary` of null leaves the second file unresolvable;
  // the file outside that directory is not reached through `../`.
  std::ofstream(store.dir / "benchmarks" / (id + ".json")) << R"({"summary": {"kind": "benchmark", "id": "B"}})";
  std::ofstream(store.dir / "benchmarks/01M9VYXSJ2F6QEBQAK6KC9TS3W.json") << R"({"summary": null})";
  std::ofstream(store.dir / "outside.json") << R"({"summary": {"kind": "benchmark"}})";
  ASSERT_TRUE(compare::save_baseline(root.path(), "main", run_record()));

  struct Case {
    std::string reference;
    bool in_workspace;
    std::string found;  // the record's `kind`, or the error
  };
  // A benchmark resolves with or without a workspace, but only by its exact identifier: a change
  // of case, a different last character, an empty id and a relative path all fail. A baseline
  // needs the workspace root.
  const Case cases[] = {
      {"benchmark:" + id, true, "benchmark"},
      {"benchmark:" + id, false, "benchmark"},
      {"benchmark:01M9VYXSJ2F6QEBQAK6KC9TS3W", true, "benchmark `01M9VYXSJ2F6QEBQAK6KC9TS3W` not found"},
      {"benchmark:01M9VYXSJ2F6QEBQAK6KC9TS3X", true, "benchmark `01M9VYXSJ2F6QEBQAK6KC9TS3X` not found"},
      {"benchmark:../outside", true, "benchmark `../outside` not found"},
      {"benchmark:01m9vyxsj2f6qebqak6kc9ts3v", true, "benchmark `01m9vyxsj2f6qebqak6kc9ts3v` not found"},
      {"benchmark:", true, "benchmark `` not found"},
      {"baseline:main", true, "run"},
      {"baseline:main", false, "baselines need a Cargo workspace"},
      {"baseline:", true, "invalid baseline name \"\": use letters, digits, `-`, `_` and `.`"},
  };
  for (const auto& c : cases) {
    auto where = store;
    // Without a root the store is treated as outside a workspace.
    if (!c.in_workspace) where.root.reset();
    auto record = compare::resolve_comparison_ref(layout, util::process_environment(), where, *settings, c.reference);
    EXPECT_EQ(record ? std::string(record->at("kind").as_string()) : record.error().message, c.found) << c.reference;
  }
}

}  // namespace
