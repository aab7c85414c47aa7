// The run analysis over recorded sessions written by the tests: the catch-up
// walk, the lock, what a failed write leaves, the unit index's history never
// doubled, and the metrics the report derives from its units.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "analyze/analyze.hpp"
#include "analyze/environment.hpp"
#include "analyze/run_report.hpp"
#include "discover/machine.hpp"
#include "e2e/rustup_stable.hpp"
#include "platform/file_io.hpp"
#include "session_fixture.hpp"
#include "support.hpp"
#include "toolchain/state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Each test builds its own Workspace, so no sessions, reports or index carry over between tests.
// `dir` is declared first because the store and layout initialisers below build their paths from
// it.
struct Workspace {
  TempDir dir;
  // The store keeps its data under dir/store, and tests write into dir/store/runs, dir/store/index
  // and dir/store/sessions by hand. The workspace dir/ws is never created here.
  store::WorkspaceStore store{"0123456789abcdef", dir / "store", dir / "ws"};
  config::EffectiveSettings settings = config::builtin_defaults();
  util::Layout layout = util::layout_at(dir / "home", dir / "home/cache");
  Workspace() {
    // Sessions and reports are written beneath the store root, so it must exist before any test
    // writes to it.
    fs::create_directories(*store.root);
    // The analysis asks the toolchain of every session and Cargo of the newest
    // one's workspace: the machine's stable toolchain answers.
    if (auto stable = rustup_stable()) {
      // The stable toolchain is linked as "sys" and then made the default. Without a stable
      // toolchain, neither step runs.
      EXPECT_TRUE(toolchain::state_link(layout.toolchains(), "sys", *stable));
      EXPECT_TRUE(toolchain::state_set_default(layout.toolchains(), *toolchain::parse_toolchain_spec("sys"), "sys"));
    }
  }

  // Every test analyses through this call with the live process environment and the workspace's
  // own settings, which some tests change first.
  util::Result<json::value> analyse(const std::string& id) {
    return analyze::load_or_analyze_run(layout, util::process_environment(), store, id, settings);
  }
  // A report counts as stored when anything exists at its summary path, a directory included.
  bool has_report(const std::string& id) const { return fs::exists(store::run_summary_path(store, id)); }
  // A missing index reads as the empty string, so an exact-text comparison fails instead of
  // throwing.
  std::string index_text() const { return platform::read_file(store::units_index_path(store)).value_or(""); }
  std::string note(const json::value& report, const std::string& key) const {
    return util::json_str_field(*util::json_member(report, "unavailable"), key);
  }
};

// Every `run` member of the index's unit entries, once per entry.
std::vector<std::string> runs_in_index(const std::string& text) {
  // Unparseable text yields an empty list. The result is sorted so that comparisons ignore key and
  // entry order; three units from one run give {"01E", "01E", "01E"}.
  std::vector<std::string> runs;
  auto index = util::parse_json(text);
  if (!index) return runs;
  for (const auto& member : index->at("units").as_object())
    for (const auto& entry : member.value().as_array()) runs.emplace_back(entry.at("run").as_string());
  std::sort(runs.begin(), runs.end());
  return runs;
}

// Asking for B first analyses the earlier A in the catch-up walk, while C, which already has a
// report, is only read back.
TEST(RunAnalysis, EarlierSessionsAreAnalysedFirstAndOnlyTheNewestIsLatest) {
  Workspace w;
  // Each later session moves its unit chain and its start forward together, so A, B and C are
  // ordered in time as well as by id.
  write_session(w.store, "01A", chain_of_three(), 1'000'000'000);
  write_session(w.store, "01B", chain_of_three(5'000'000'000), 5'000'000'000);
  write_session(w.store, "01C", chain_of_three(9'000'000'000), 9'000'000'000);
  // A stored report is returned as it is, whatever it holds.
  fs::create_directories(w.dir / "store/runs");
  // C's stored report is a placeholder that no analysis would produce, so getting it back proves
  // that C was not analysed.
  std::ofstream(w.dir / "store/runs/01C.json") << "{\"kept\": true}";

  auto b = w.analyse("01B");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(w.has_report("01A"));
  // B is not the newest session because C exists, so its workspace note says the tree no longer
  // matches it.
  EXPECT_EQ(w.note(*b, "workspace"),
            "a later run was recorded before this one was analysed; the working tree no longer reflects it");
  // A is merged before B: its units are older in every key's list.
  auto index = util::parse_json(w.index_text());
  ASSERT_TRUE(index);
  for (const auto& member : index->at("units").as_object()) {
    const auto& entries = member.value().as_array();
    ASSERT_EQ(entries.size(), 1u);  // one stem per crate: B's entry replaced A's
    EXPECT_EQ(entries[0].at("run"), "01B");
  }
  auto c = w.analyse("01C");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, json::parse("{\"kept\": true}"));

  // The newest session is latest: Cargo is asked of its workspace.
  Workspace v;
  write_session(v.store, "01A", chain_of_three());
  auto only = v.analyse("01A");
  ASSERT_TRUE(only);
  EXPECT_TRUE(v.note(*only, "workspace").starts_with("cargo metadata failed: ")) << v.note(*only, "workspace");
}

// Records are read leniently: what is missing or of another type yields less,
// never an error.
TEST(RunAnalysis, DamagedRecordsAndEventsStillGiveAReport) {
  // The first three records are not objects at all; the last has every member present but of the
  // wrong type.
  const char* records[] = {
      "{}",
      "[]",
      "7",
      R"({"command": 5, "result": "x", "policy": [], "started_wall_ns": -4, "duration_ns": 1.5,
          "events_dir": 3, "cargo_messages_file": {}, "state": null, "instrumented": "true"})",
  };
  for (const char* text : records) {
    // A fresh workspace for each record, so an earlier record's report is never returned as a
    // stored one.
    Workspace w;
    fs::create_directories(w.dir / "store/sessions");
    // Only the record is written: there is no events directory and no Cargo messages file.
    std::ofstream(store::session_record_path(w.store, "01A")) << text;
    auto report = w.analyse("01A");
    ASSERT_TRUE(report) << text << ": " << report.error().message;
    EXPECT_EQ(report->at("run").at("started_wall_ns"), 0) << text;
    EXPECT_EQ(report->at("critical_path_model").at("completeness"), "partial") << text;
  }
  // Events of every wrong shape next to a good one.
  Workspace w;
  write_session(w.store, "01A", chain_of_three());
  // The bad events are truncated JSON, an array, a compile event with wrong member types, and a
  // bare probe. They must neither fail the analysis nor change the three units of chain_of_three.
  const char* events[] = {"{", "[]", R"({"kind": "compile", "args": 5})", R"({"kind": "compile", "dur_ns": "x"})",
                          R"({"kind": "probe"})"};
  int n = 0;
  for (const char* text : events)
    std::ofstream(store::events_dir(w.store, "01A") / ("9" + std::to_string(n++) + ".json")) << text;
  auto report = w.analyse("01A");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->at("units").as_array().size(), 3u);
  EXPECT_EQ(report->at("metrics").at("probe_invocations"), 2);
}

// The machine is the one the session saw as it ran. A record from before
// sessions took it, or with a damaged one, gets the machine as the analysis
// sees it.
TEST(RunAnalysis, TheMachineIsTheOneTheSessionTook) {
  // A complete pinned machine object. Case 01A must come back exactly as written, which proves it
  // was not rediscovered.
  const json::value taken = {{"os", "linux"},     {"arch", "x86_64"},        {"cpu_model", "Pinned CPU"},
                             {"logical_cpus", 1}, {"memory_bytes", nullptr}, {"filesystem", nullptr},
                             {"ci", false},       {"class", "0123456789ab"}, {"unavailable", json::object()}};
  // The current fingerprint is taken once; the fallback cases expect the analysis to find the same
  // machine.
  const json::value now = discover::machine_fingerprint(std::nullopt);
  struct Case {
    std::string id;
    std::optional<json::value> machine;  // nothing: no member
    json::value expected;
  };
  // A missing member, null, a string, and an object lacking members with `class` of the wrong type
  // each fall back to the machine as seen now.
  const Case cases[] = {
      {"01A", taken, taken},
      {"01B", std::nullopt, now},
      {"01C", json::value(nullptr), now},
      {"01D", json::value("0123456789ab"), now},
      {"01E", json::object{{"logical_cpus", 1}, {"class", 7}}, now},
  };
  Workspace w;
  for (const auto& c : cases)
    write_session(w.store, c.id, chain_of_three(), 1'000'000'000, [&](json::object& record) {
      if (c.machine) record["machine"] = *c.machine;
    });
  for (const auto& c : cases) {
    auto report = w.analyse(c.id);
    ASSERT_TRUE(report) << c.id << ": " << report.error().message;
    EXPECT_EQ(report->at("environment").at("machine"), c.expected) << c.id;
  }
}

TEST(RunAnalysis, AStoredReportIsReadWithoutTheLock) {
  Workspace w;
  write_session(w.store, "01A", chain_of_three());
  ASSERT_TRUE(w.analyse("01A"));
  // `held` keeps the index lock for the rest of the test, in this same thread.
  auto held = analyze::lock_unit_index(w.store);
  ASSERT_TRUE(held);
  // Would wait forever if it took the lock.
  EXPECT_TRUE(w.analyse("01A"));
}

TEST(RunAnalysis, FailuresNameTheirCauseAndWriteNothing) {
  Workspace w;
  // Nothing is written for 01Z, so the error names the session with no record.
  EXPECT_EQ(w.analyse("01Z").error().message, "session 01Z has no record");

  write_session(w.store, "01A", chain_of_three());
  write_session(w.store, "01B", chain_of_three(5'000'000'000));
  fs::create_directories(w.dir / "store/index");
  // An index of version 2 is rejected. This happens before A's catch-up report or B's report is
  // stored, and the index text is left byte for byte.
  std::ofstream(w.dir / "store/index/units.json") << "{\"version\":2,\"units\":{}}";
  auto failed = w.analyse("01B");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("is unreadable or of an unknown version"), std::string::npos);
  EXPECT_FALSE(w.has_report("01A"));
  EXPECT_FALSE(w.has_report("01B"));
  EXPECT_EQ(w.index_text(), "{\"version\":2,\"units\":{}}");

  // The lock's directory is a file: the lock cannot be taken.
  Workspace l;
  write_session(l.store, "01A", chain_of_three());
  // An empty file takes the place of the store's index directory, so the lock file inside it
  // cannot be created.
  std::ofstream(l.dir / "store/index") << "";
  auto unlocked = l.analyse("01A");
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().message.starts_with("could not lock the unit index: ")) << unlocked.error().message;
}

TEST(RunAnalysis, ARecordThatCannotBeReadIsSkippedByTheWalkAndPruningComesLast) {
  Workspace w;
  // With keep-runs set to 2, analysing the newest of five sessions leaves only 01D and 01E.
  w.settings.values["measurement.keep-runs"].value = std::int64_t{2};
  for (int i = 0; i < 5; ++i) write_session(w.store, "01" + std::string(1, char('A' + i)), chain_of_three());
  // As a record that vanished after the listing reads.
  std::ofstream(store::session_record_path(w.store, "01B")) << "{";
  auto newest = w.analyse("01E");
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_TRUE(w.has_report("01E"));
  EXPECT_TRUE(w.has_report("01D"));
  // Pruning ran after the analysis, and D and E both have reports. The index holds only E's three
  // units, since the newest run replaces each crate's entry.
  EXPECT_EQ(store::list_session_ids(w.store), (std::vector<std::string>{"01D", "01E"}));
  EXPECT_EQ(runs_in_index(w.index_text()), (std::vector<std::string>{"01E", "01E", "01E"}));
}

TEST(RunAnalysis, AReportThatFailedAfterTheIndexWasSavedIsNotMergedTwice) {
  Workspace w;
  write_session(w.store, "01A", chain_of_three());
  // A directory where the report goes: the rename over it fails.
  fs::create_directories(store::run_summary_path(w.store, "01A"));
  auto failed = w.analyse("01A");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("could not store the run report: ")) << failed.error().message;
  // The index was saved before the report failed, and it already holds A's three units.
  std::string saved = w.index_text();
  EXPECT_EQ(runs_in_index(saved), (std::vector<std::string>{"01A", "01A", "01A"}));
  // The inode is recorded; a rewrite that replaced the file would show a different one afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(store::units_index_path(w.store).c_str(), &before), 0);

  // Removing the directory lets the second analysis store its report.
  fs::remove(store::run_summary_path(w.store, "01A"));
  ASSERT_TRUE(w.analyse("01A"));
  EXPECT_TRUE(w.has_report("01A"));
  // Not merged again: the index file was not even rewritten.
  struct stat after {};
  ASSERT_EQ(::stat(store::units_index_path(w.store).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(w.index_text(), saved);
}

TEST(RunAnalysis, AKilledLockHolderFreesTheLockAndNoChildKeepsIt) {
  Workspace w;
  write_session(w.store, "01A", chain_of_three());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  // The child takes the lock, reports over the pipe whether it succeeded, then waits until it is
  // killed.
  if (pid == 0) {
    auto lock = analyze::lock_unit_index(w.store);
    char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocking on the pipe ensures the SIGKILL only arrives once the child holds the lock. The kill
  // leaves the child no chance to release the lock itself.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The analysis can take the lock again once its holder has died.
  EXPECT_TRUE(w.analyse("01A"));

  auto lock = analyze::lock_unit_index(w.store);
  ASSERT_TRUE(lock);
  // With FD_CLOEXEC set, the lock's descriptor is closed in any program this process executes.
  EXPECT_TRUE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC);
  // The shell lists its own descriptors while this process holds the lock; units.lock must not be
  // among them.
  auto listed = run(platform::Command("sh", {"-c", "ls -l /proc/self/fd/"}));
  EXPECT_EQ(listed.out.find("units.lock"), std::string::npos) << listed.out;
}

TEST(RunAnalysis, ReadersSeeAWholeIndexAndNoTemporaryFileStays) {
  Workspace w;
  std::vector<FixtureUnit> many;
  // 200 units per session make the index large, which widens the window in which a reader could
  // catch a partial write.
  for (int i = 0; i < 200; ++i) many.push_back({"crate_" + std::to_string(i), 1'000'000'000, 1'000'000, {}});
  for (int i = 0; i < 6; ++i) write_session(w.store, "01" + std::string(1, char('A' + i)), many);
  // Analysing A first means an index already exists when the reader starts.
  ASSERT_TRUE(w.analyse("01A"));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The reader parses the index over and over; every failed parse counts as a torn read.
  std::thread reader([&] {
    while (!done)
      if (!util::read_json_file(store::units_index_path(w.store))) ++torn;
  });
  // Analysing F catches up B to E, so the index is rewritten several times while the reader runs.
  EXPECT_TRUE(w.analyse("01F"));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  for (const auto* sub : {"index", "runs"})
    for (const auto& entry : fs::directory_iterator(w.dir / "store" / sub))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// A tmpfs of 256 KiB that the test fills: a write that finds no space leaves
// the previous whole index and no report.
TEST(RunAnalysis, NoSpaceLeftKeepsTheOldIndex) {
  TempDir mount_point;
  // Mounting needs root; elsewhere the test is skipped instead of failing.
  if (::geteuid() != 0 ||
      run(platform::Command("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", mount_point.path().string()})).code !=
          0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Unmount is declared after mount_point, so it is destroyed first and unmounts before the
  // TempDir is removed, even when an assertion returns early.
  struct Unmount {
    fs::path dir;
    ~Unmount() { run(platform::Command("umount", {dir.string()})); }
  } unmount{mount_point.path()};
  store::WorkspaceStore store{"0123456789abcdef", mount_point.path() / "store", std::nullopt};
  auto settings = config::builtin_defaults();
  auto layout = util::layout_at(mount_point.path() / "home", mount_point.path() / "home/cache");
  write_session(store, "01A", chain_of_three());
  ASSERT_TRUE(analyze::load_or_analyze_run(layout, util::process_environment(), store, "01A", settings));
  std::vector<FixtureUnit> wide;
  // Forty units make B's index write larger than A's, so it needs space that the filler has taken.
  for (int i = 0; i < 40; ++i) wide.push_back({"wide_" + std::to_string(i), 1'000'000'000, 1'000'000, {}});
  write_session(store, "01B", wide);
  std::string before = platform::read_file(store::units_index_path(store)).value_or("");
  {
    // Blocks are written until a write fails, leaving the tmpfs full before B is analysed.
    std::ofstream filler(mount_point.path() / "filler");
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  auto failed = analyze::load_or_analyze_run(layout, util::process_environment(), store, "01B", settings);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("No space left on device"), std::string::npos) << failed.error().message;
  // The failed write leaves the index exactly as A's analysis saved it.
  EXPECT_EQ(platform::read_file(store::units_index_path(store)).value_or(""), before);
  EXPECT_FALSE(fs::exists(store::run_summary_path(store, "01B")));
  for (const auto& entry : fs::directory_iterator(store.dir / "index"))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// Builds a unit with only freshness, start, duration and kind set. An empty start or duration
// gives a unit with no timing.
store::Unit timed(std::string freshness, std::optional<std::uint64_t> start, std::optional<std::uint64_t> dur,
                  std::string kind = "lib") {
  store::Unit unit;
  unit.freshness = std::move(freshness);
  unit.start_wall_ns = start;
  unit.duration_ns = dur;
  unit.kind = std::move(kind);
  return unit;
}

// Every analysed session, the earlier ones of the catch-up walk too, stores
// its ranked recommendations in place of the note that said none were made.
TEST(RunAnalysis, EachReportCarriesItsRankedRecommendations) {
  Workspace w;
  // lib_a holds the build up for 3 of its 3.3 seconds.
  write_session(w.store, "01A",
                {{"lib_a", 1'000'000'000, 3'000'000'000, {}},
                 {"lib_b", 4'000'000'000, 200'000'000, {"lib_a"}},
                 {"app", 4'200'000'000, 100'000'000, {"lib_b"}}});
  // B is a plain chain and the newest session, so analysing it also analyses A in the catch-up
  // walk.
  write_session(w.store, "01B", chain_of_three(9'000'000'000), 9'000'000'000);
  auto b = w.analyse("01B");
  ASSERT_TRUE(b) << b.error().message;
  auto a = util::read_json_file(store::run_summary_path(w.store, "01A"));
  ASSERT_TRUE(a);

  const auto& slow = a->at("recommendations").as_array();
  // A's critical path is 3 + 0.2 + 0.1 = 3.3 s, of which lib_a takes 3/3.3 ≈ 0.909, shown as 90%.
  ASSERT_EQ(slow.size(), 1u) << util::json_pretty(*a);
  EXPECT_EQ(slow[0].at("rule"), "critical_path_bottleneck");
  EXPECT_EQ(slow[0].at("title"), "`lib_a@0.1.0` is 90% of the critical path");
  EXPECT_TRUE(slow[0].at("score").is_double());
  EXPECT_EQ(b->at("recommendations"), json::array());
  // Both reports keep the recommendations note empty, A's from the walk included.
  for (const auto* report : {&*a, &*b}) EXPECT_EQ(w.note(*report, "recommendations"), "");
}

TEST(RunMetrics, ConcurrencyParallelismAndObservedOnlyCounts) {
  // A unit ending as another starts does not overlap it.
  EXPECT_EQ(analyze::max_concurrent_compilers({timed("compiled", 0, 10), timed("compiled", 10, 5)}), 1u);
  // At t=8, the units running 0–10, 5–15 and 8–9 overlap, giving 3. The fresh unit is counted, and
  // the unit without a start is not.
  EXPECT_EQ(analyze::max_concurrent_compilers(
                {timed("compiled", 0, 10), timed("fresh", 5, 10), timed("compiled", 8, 1), timed("compiled", {}, 3)}),
            3u);
  EXPECT_EQ(analyze::max_concurrent_compilers({}), 0u);

  struct Case {
    std::vector<store::Unit> units;
    bool observed;
    std::uint64_t duration;
    const char* expected;  // members checked, as JSON
  };
  const std::uint64_t max = UINT64_MAX;
  // In the first case, with no edges, the critical path is the longest single unit, 2 s. In the
  // second, a session of zero duration gives a null parallelism instead of dividing by zero.
  const Case cases[] = {
      // 3 s of unit time over a 2 s session.
      {{timed("compiled", 0, 2'000'000'000), timed("compiled", 0, 1'000'000'000)},
       true,
       2'000'000'000,
       R"({"average_parallelism":1.5,"units_compiled":2,"critical_path_ns":2000000000})"},
      {{timed("compiled", 0, 1)}, true, 0, R"({"average_parallelism":null})"},
      // Everything restored: nothing executed, no path and no CPU time.
      {{timed("restored", 0, 5), timed("restored", 0, 5)},
       true,
       10,
       R"({"units_compiled":0,"units_restored":2,"critical_path_ns":null,"cpu_time_ns":null,"units_observed":0})"},
      // Not observed: the observed-only members are null.
      {{},
       false,
       10,
       R"({"sum_unit_time_ns":null,"max_concurrent_compilers":null,"units_compiled":null,"probe_invocations":0,"critical_path_ns":null})"},
      // Sums saturate instead of wrapping.
      {{timed("compiled", 0, max), timed("compiled", 0, max)}, true, 1, R"({"sum_unit_time_ns":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    analyze::UnitGraph graph;
    graph.units = c.units;
    // Each unit gets an empty edge list, so no unit depends on another.
    graph.edges.resize(c.units.size());
    auto model = analyze::dependency_model(graph.units, graph.edges);
    analyze::CompileEvents events;
    store::ArtifactsSection artifacts;
    auto metrics =
        store::serialize(analyze::run_metrics({graph, model, events, nullptr, artifacts, c.observed, c.duration}));
    const json::value expected = json::parse(c.expected);
    // Only the members named in the expected JSON are compared; the rest of the metrics are not
    // checked.
    for (const auto& [key, value] : expected.as_object())
      EXPECT_EQ(metrics.at(key), value) << key << " in " << c.expected;
  }
}

TEST(RecordRedaction, HomePlaceholdersOnlyWhenTheSettingIsTheBooleanTrue) {
  TempDir home;
  const auto layout = util::Layout::without_cache(home.path(), "not opened");
  const json::value record = {{"a", (home.path() / "x").string()}, {"b", "/ws/src"}, {"n", 5}};
  struct Case {
    std::optional<config::SettingValue> setting;  // nothing: the key is missing
    bool home_hidden;
  };
  // Only the boolean true hides the home directory; false, the string "true" or a missing key
  // leave it shown.
  const Case cases[] = {{true, true}, {false, false}, {std::string("true"), false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    auto settings = config::builtin_defaults();
    if (c.setting)
      settings.values["security.redact-path-home"].value = *c.setting;
    else
      settings.values.erase("security.redact-path-home");
    // The workspace prefix becomes $WORKSPACE whatever the setting, and non-string members pass
    // through unchanged.
    auto shown = analyze::redact_record_paths(record, fs::path("/ws"), settings, layout);
    EXPECT_EQ(shown.at("a"), c.home_hidden ? json::value("$ZELKO_HOME/x") : record.at("a"));
    EXPECT_EQ(shown.at("b"), "$WORKSPACE/src");
    EXPECT_EQ(shown.at("n"), 5);
  }
  // With no workspace and empty settings, the record comes back unchanged.
  EXPECT_EQ(analyze::redact_record_paths(record, std::nullopt, config::EffectiveSettings{}, layout), record);
}

}  // namespace
