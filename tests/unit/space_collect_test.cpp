// The collection's decisions over hand-built entries: what goes, in which
// order, toward which goal, what stays and why, and the log line it writes.

#include <map>

#include <gtest/gtest.h>

#include "space/collect.hpp"
#include "util/json.hpp"

namespace {

using namespace space;

// Times are nanoseconds, and kStart puts the run 1000 days in, so `kStart - idle` stays positive
// even for the 900-day idle entries below.
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kStart = 1'000 * kDay;

// The entry was last used `idle` before the run start. `reason`, when given, is the entry's own
// text: the leftovers here carry "left over", which fmt_removal_reason later reports unchanged.
CacheEntry entry(std::string path, StorageKind kind, std::uint64_t bytes, std::uint64_t idle,
                 std::optional<std::string> reason = std::nullopt) {
  CacheEntry e;
  e.path = path;
  e.kind = kind;
  e.bytes = bytes;
  e.last_used_ns = kStart - idle;
  e.reason = std::move(reason);
  return e;
}

// The workspace is "/ws/" plus the directory's last path component, so "/c/builds/gone" gets
// "/ws/gone", the text the log-line test expects in its reason.
CacheEntry build_dir(std::string path, std::uint64_t bytes, std::uint64_t idle) {
  CacheEntry e = entry(std::move(path), StorageKind::BuildDirectories, bytes, idle);
  e.workspace = "/ws/" + e.path.filename().string();
  return e;
}

// Links `file` (of `bytes`) from the entry, once, and counts that link in the
// table.
void link(ClassifiedCache& cache, CacheEntry& e, std::uint64_t file, std::uint64_t bytes, std::uint64_t link_count) {
  // Every test file key has 1 as its first component, so linked files differ only by `file`.
  FileKey key{1, file};
  e.shared_files.push_back(SharedFile{key, bytes, 1});
  // operator[] creates the table row on the first link. Linking the same key from a second entry
  // raises links_left and links_in_cache to 2 and rewrites bytes and link_count with the same
  // values.
  auto& table = cache.linked[key];
  table.bytes = bytes;
  table.links_left += 1;
  table.links_in_cache += 1;
  table.link_count = link_count;
}

// The fixture's run starts at kStart with no size limit, no free-space minimum and an 8-hour
// working window. Removal answers are scripted by path.
struct Fixture {
  CollectionRun run;
  ClassifiedCache cache;
  std::vector<std::string> removal_calls;
  std::map<std::string, RemovalOutcome> answers;  // by path; removed otherwise
  // This is the free space counted at the start. At the default 1,000,000 the zero min_free bound
  // is met unless a test lowers it.
  std::uint64_t free = 1'000'000;

  Fixture() {
    run.start_ns = kStart;
    run.bounds.max_bytes = UINT64_MAX;
    run.bounds.min_free = 0;
    run.bounds.working_window_ns = 8 * kHour;
  }

  void add(CacheEntry e) { cache.entries.push_back(std::move(e)); }

  // The total counts each entry's own bytes and then each linked file once. A file linked from two
  // entries therefore adds its bytes a single time, as it would on disk.
  CollectionOutcome run_decisions() {
    std::uint64_t total = 0;
    for (const auto& e : cache.entries) total += e.bytes;
    for (const auto& [key, file] : cache.linked) total += file.bytes;
    run.total = total;
    run.free_counted = free;
    run.outcome.before_bytes = total;
    run.outcome.free_counted = free;
    RemovalHooks hooks;
    // Each call is recorded in order, so tests can check which removals were attempted. A path
    // with no scripted answer is reported as removed.
    hooks.remove = [this](const CacheEntry& e) -> RemovalOutcome {
      removal_calls.push_back(e.path.string());
      auto found = answers.find(e.path.string());
      return found == answers.end() ? RemovalOutcome{Removed{}} : found->second;
    };
    // The follow-up hook adds no text to any removal.
    hooks.after_removal = [](const CacheEntry&, std::uint64_t, const RemovalReason&) -> std::optional<std::string> {
      return std::nullopt;
    };
    // settle_end_state runs only after every decision is made, and the outcome is read only after
    // both calls.
    decide_removals(run, cache, hooks);
    settle_end_state(run);
    return run.outcome;
  }
};

// This flattens the removals to their paths so a whole ordered sequence can be compared at once.
std::vector<std::string> removed_paths(const CollectionOutcome& outcome) {
  std::vector<std::string> paths;
  for (const auto& r : outcome.removed) paths.push_back(r.path.string());
  return paths;
}

// This flattens the kept entries to their reasons, in the order the outcome lists them.
std::vector<std::string> left_whys(const CollectionOutcome& outcome) {
  std::vector<std::string> whys;
  for (const auto& l : outcome.left) whys.push_back(l.why);
  return whys;
}

// Leftovers idle 14 minutes stay and those idle 16 minutes go. One last used an hour after the run
// start also stays. Of 30 bytes, 10 go, which leaves 20.
TEST(Collect, GarbageYoungerThanFifteenMinutesOrFromTheFutureStays) {
  Fixture f;
  f.add(entry("/c/tmp/a", StorageKind::Leftovers, 10, 14 * kMinute, "left over"));
  f.add(entry("/c/tmp/b", StorageKind::Leftovers, 10, 16 * kMinute, "left over"));
  // entry() can only subtract idle time, so the future timestamp is set by hand afterwards.
  CacheEntry skewed = entry("/c/tmp/c", StorageKind::Leftovers, 10, 0, "left over");
  skewed.last_used_ns = kStart + kHour;
  f.add(skewed);
  auto outcome = f.run_decisions();
  EXPECT_EQ(removed_paths(outcome), std::vector<std::string>{"/c/tmp/b"});
  ASSERT_EQ(outcome.removed.size(), 1u);
  EXPECT_EQ(fmt_removal_reason(outcome.removed[0].reason), "left over");
  EXPECT_EQ(outcome.after_bytes, 20u);
  EXPECT_FALSE(outcome.unmet);
  EXPECT_TRUE(outcome.left.empty()) << "the bounds are met, so nothing counts as left";
}

TEST(Collect, MaximumSizeAimsAtNinetyPercentAndSparesTheWorkingWindow) {
  Fixture f;
  f.run.bounds.max_bytes = 1000;
  // Ten 100-byte artifact entries plus two 100-byte build directories make 1200 bytes. The goal is
  // 90% of 1000, which is 900. Removing e9, e8 and e7 (idle 10, 9 and 8 days) reaches exactly 900.
  // The directories used 2 and 3 hours ago fall inside the 8-hour window.
  for (int i = 0; i < 10; ++i) f.add(entry(fmt::format("/c/e{}", i), StorageKind::ArtifactCache, 100, (i + 1) * kDay));
  f.add(build_dir("/c/builds/recent", 100, 2 * kHour));
  f.add(build_dir("/c/builds/recent2", 100, 3 * kHour));
  auto outcome = f.run_decisions();
  // 1200 bytes against 900: the three idlest artifact entries go, the build
  // directories of the working window stay although the total is still above.
  EXPECT_EQ(removed_paths(outcome), (std::vector<std::string>{"/c/e9", "/c/e8", "/c/e7"}));
  EXPECT_EQ(outcome.after_bytes, 900u);
  EXPECT_FALSE(outcome.unmet);
  EXPECT_EQ(f.run.goal.max_total, 900u);
  EXPECT_EQ(f.run.goal.min_free, std::nullopt);

  // Here the total is 1700. Removing /c/e leaves 1200, still above 900, and both remaining
  // directories are in the window, so the goal is unmet. The window end is the earliest kept use
  // plus 8 hours: kStart - 3h + 8h.
  Fixture g;
  g.run.bounds.max_bytes = 1000;
  g.add(entry("/c/e", StorageKind::ArtifactCache, 500, kDay));
  g.add(build_dir("/c/builds/late", 600, 2 * kHour));
  g.add(build_dir("/c/builds/early", 600, 3 * kHour));
  auto unmet = g.run_decisions();
  EXPECT_EQ(removed_paths(unmet), std::vector<std::string>{"/c/e"});
  EXPECT_TRUE(unmet.unmet);
  EXPECT_EQ(unmet.window_ends_ns, kStart - 3 * kHour + 8 * kHour);
  ASSERT_EQ(unmet.left.size(), 2u);
  EXPECT_EQ(unmet.left[0].why, "the work in hand: used 3 hours ago, within the 8 hours of cache.working-window");
  EXPECT_EQ(unmet.left[0].path, std::filesystem::path("/c/builds/early"));
}

// A 400-byte minimum aims at 5/4 of it, which is 500 free. From 100 free, removing 150, then 200,
// then 200 reaches 650. For free space the working-window directories go too, the idler one first.
TEST(Collect, ShortFreeSpaceAimsAtFiveQuartersAndTakesTheWorkingWindowToo) {
  Fixture f;
  f.free = 100;
  f.run.bounds.min_free = 400;  // target 500
  f.add(entry("/c/e", StorageKind::ArtifactCache, 150, kDay));
  f.add(build_dir("/c/builds/now", 200, kHour));
  f.add(build_dir("/c/builds/more", 200, 2 * kHour));
  auto outcome = f.run_decisions();
  EXPECT_EQ(f.run.goal.min_free, 500u);
  EXPECT_EQ(removed_paths(outcome), (std::vector<std::string>{"/c/e", "/c/builds/more", "/c/builds/now"}));
  EXPECT_EQ(f.run.free_counted, 650u);
  EXPECT_FALSE(outcome.unmet);
}

// With a zero target everything removable goes. The remaining entries stay for the reasons listed,
// or, like the compiler driver, are neither removed nor listed.
TEST(Collect, ToZeroLeavesOnlyWhatTheRulesKeep) {
  Fixture f;
  f.run.target_bytes = 0;
  CacheEntry held = build_dir("/c/builds/held", 100, 3 * kDay);
  // The holder's text becomes the kept entry's reason word for word.
  held.held_by = "process 42 holds it";
  CacheEntry artifact = entry("/c/artifacts/e/linked", StorageKind::ArtifactCache, 10, 2 * kDay);
  // The held directory and the artifact entry share one 500-byte file whose link count of 2 is
  // fully inside the cache. Keeping the directory keeps the artifact entry as 10 own bytes plus
  // 500 shared, which is 510.
  link(f.cache, held, 1, 500, 2);
  link(f.cache, artifact, 1, 500, 2);
  f.add(held);
  f.add(artifact);
  f.add(build_dir("/c/builds/window", 100, kHour));
  f.add(build_dir("/c/builds/recent", 100, 5 * kMinute));
  f.add(entry("/c/artifacts/e/free", StorageKind::ArtifactCache, 100, kDay));
  f.add(entry("/c/drivers/x", StorageKind::CompilerDrivers, 100, 9 * kDay));
  f.add(entry("/c/src/prog", StorageKind::ProgramSources, 100, 4 * kDay));
  auto outcome = f.run_decisions();
  EXPECT_EQ(removed_paths(outcome),
            (std::vector<std::string>{"/c/src/prog", "/c/artifacts/e/free", "/c/builds/window"}));
  EXPECT_TRUE(outcome.unmet);
  EXPECT_EQ(left_whys(outcome),
            (std::vector<std::string>{"process 42 holds it",
                                      "it was used 5 minutes ago, and nothing used in the last 15 minutes is removed",
                                      "a build directory in use links most of its files"}));
  EXPECT_EQ(outcome.left[2].bytes, 510u);
  // The directory used 5 minutes ago is kept by the 15-minute rule, not by the window, so no
  // window end is reported.
  EXPECT_EQ(outcome.window_ends_ns, std::nullopt) << "no working-window directory was kept";
}

TEST(Collect, CandidatesGoByBytesTimesIdleThenEarlierUseThenPath) {
  const std::uint64_t gib = 1ull << 30;
  // 2 GiB idle one day and 1 GiB idle two days weigh the same. The tie goes to the earlier use, so
  // small_old comes first.
  CacheEntry big_recent = entry("/c/a", StorageKind::ArtifactCache, 2 * gib, kDay);
  CacheEntry small_old = entry("/c/b", StorageKind::ArtifactCache, gib, 2 * kDay);
  EXPECT_TRUE(candidate_before(small_old, big_recent, kStart));
  EXPECT_FALSE(candidate_before(big_recent, small_old, kStart));
  // Weights beyond 64 bits still compare.
  CacheEntry huge = entry("/c/h", StorageKind::ArtifactCache, UINT64_MAX / 2, 900 * kDay);
  CacheEntry huger = entry("/c/i", StorageKind::ArtifactCache, UINT64_MAX / 2 + 1, 900 * kDay);
  EXPECT_TRUE(candidate_before(huger, huge, kStart));
  // The two zero-byte entries weigh 0 with equal use times, so the path breaks the tie and /c/y
  // comes before /c/z. Any positive weight, like huge, comes first.
  std::vector<CacheEntry> list = {entry("/c/z", StorageKind::ArtifactCache, 0, kDay),
                                  entry("/c/y", StorageKind::ArtifactCache, 0, kDay), huge};
  sort_gc_candidates(list, kStart);
  EXPECT_EQ(list[0].path, "/c/h");
  EXPECT_EQ(list[1].path, "/c/y");
  EXPECT_EQ(list[2].path, "/c/z");
}

// In a dry run the hook is never called, so the scripted InUse answer never applies and the busy
// directory is reported as removed. The after-size falls to 0.
TEST(Collect, DryRunRemovesNothingYetReportsWhatWouldGo) {
  Fixture f;
  f.run.dry_run = true;
  f.run.target_bytes = 0;
  f.answers["/c/builds/busy"] = InUse{"a Cargo is building in it"};
  f.add(entry("/c/tmp/x", StorageKind::Leftovers, 10, kDay, "left over"));
  f.add(build_dir("/c/builds/busy", 100, kDay));
  auto outcome = f.run_decisions();
  EXPECT_TRUE(f.removal_calls.empty());
  EXPECT_EQ(removed_paths(outcome), (std::vector<std::string>{"/c/tmp/x", "/c/builds/busy"}));
  EXPECT_EQ(outcome.after_bytes, 0u);
}

TEST(Collect, PassedDeadlineStillRemovesGarbageButNothingForTheBounds) {
  Fixture f;
  f.run.target_bytes = 0;
  // The deadline is one second in the past. Leftovers still go, but nothing is removed for the
  // bounds, so the goal stays unmet.
  f.run.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  f.add(entry("/c/tmp/x", StorageKind::Leftovers, 10, kDay, "left over"));
  f.add(entry("/c/artifacts/e/1", StorageKind::ArtifactCache, 100, kDay));
  auto outcome = f.run_decisions();
  EXPECT_EQ(removed_paths(outcome), std::vector<std::string>{"/c/tmp/x"});
  EXPECT_TRUE(outcome.deadline_reached);
  EXPECT_TRUE(outcome.unmet);
}

TEST(Collect, InUseFailureAndSharedFiles) {
  Fixture f;
  f.run.target_bytes = 0;
  CacheEntry first = entry("/c/artifacts/e/1", StorageKind::ArtifactCache, 10, 3 * kDay);
  CacheEntry second = entry("/c/artifacts/e/2", StorageKind::ArtifactCache, 10, 2 * kDay);
  // File 7 has 1000 bytes and a link count of 2, both links inside the cache. The first removal
  // frees only its own 10 bytes, and the second frees 10 plus the 1000.
  link(f.cache, first, 7, 1000, 2);
  link(f.cache, second, 7, 1000, 2);
  f.add(first);
  f.add(second);
  f.add(build_dir("/c/builds/busy", 5, kDay));
  f.add(build_dir("/c/builds/never", 5, kHour / 2));
  f.answers["/c/builds/busy"] = InUse{"a Cargo is building in it"};
  f.answers["/c/builds/never"] = RemovalFailed{"cannot remove /c/builds/never: Permission denied"};
  auto outcome = f.run_decisions();
  // The shared file's bytes are freed with the second of its entries only.
  ASSERT_EQ(outcome.removed.size(), 2u);
  EXPECT_EQ(outcome.removed[0].bytes, 10u);
  EXPECT_EQ(outcome.removed[1].bytes, 1010u);
  // The InUse answer keeps the busy directory with the hook's text as its reason. The permission
  // failure is reported as the outcome's failure, not as a kept entry.
  EXPECT_EQ(left_whys(outcome), std::vector<std::string>{"a Cargo is building in it"});
  EXPECT_EQ(outcome.failed, "cannot remove /c/builds/never: Permission denied");
  // Each of the four entries is offered to the hook once.
  EXPECT_EQ(f.removal_calls.size(), 4u);
}

TEST(Collect, HardFailureStopsEverythingAfterIt) {
  Fixture f;
  f.run.target_bytes = 0;
  f.add(entry("/c/tmp/a", StorageKind::Leftovers, 10, kDay, "left over"));
  f.add(entry("/c/tmp/b", StorageKind::Leftovers, 10, kDay, "left over"));
  f.add(entry("/c/artifacts/e/1", StorageKind::ArtifactCache, 100, kDay));
  // A hard failure on the first leftover ends the run. The second leftover and the artifact are
  // never offered, and nothing counts as removed.
  f.answers["/c/tmp/a"] = RemovalFailed{"cannot remove /c/tmp/a: Busy"};
  auto outcome = f.run_decisions();
  EXPECT_TRUE(outcome.removed.empty());
  EXPECT_EQ(f.removal_calls, std::vector<std::string>{"/c/tmp/a"});
  EXPECT_EQ(outcome.failed, "cannot remove /c/tmp/a: Busy");
}

TEST(Collect, LogLineGroupsRemovalsAndNamesBuildDirectories) {
  Fixture f;
  // The total is 150 against a target of 50. The 30-byte directory goes first, then two 40-byte
  // artifacts bring it to 40, and the third stays.
  f.run.target_bytes = 50;
  f.add(build_dir("/c/builds/gone", 30, 3 * kDay));
  f.cache.entries.back().reason = "its workspace /ws/gone is gone";
  for (int i = 0; i < 3; ++i) f.add(entry(fmt::format("/c/artifacts/e/{}", i), StorageKind::ArtifactCache, 40, kDay));
  auto outcome = f.run_decisions();
  ASSERT_EQ(outcome.removed.size(), 3u);
  auto line = boost::json::value(gc_log_line(f.run));
  // The removals group by kind and reason class with count and bytes summed. Only build
  // directories are also named with their path and own reason.
  EXPECT_EQ(util::json_compact(line.at("goal")), R"({"max_total":50,"min_free":null})");
  EXPECT_EQ(util::json_compact(line.at("removed")),
            R"([{"kind":"build directories","why":"nothing could use it","count":1,"bytes":30},)"
            R"({"kind":"artifact cache","why":"the bounds needed room","count":2,"bytes":80}])");
  EXPECT_EQ(
      util::json_compact(line.at("named")),
      R"([{"kind":"build directories","path":"/c/builds/gone","bytes":30,"why":"its workspace /ws/gone is gone"}])");
  EXPECT_EQ(line.at("format").as_int64(), 3);
  EXPECT_FALSE(line.at("unmet").as_bool());
  EXPECT_EQ(line.at("left").as_array().size(), 0u);
  EXPECT_TRUE(line.at("cargo").is_null());
}

TEST(Collect, KeptEntriesSumByKindExceptBuildDirectories) {
  std::vector<LeftEntry> left;
  // Artifact entries with the same reason merge into one line with count 2 and 5+7=12 bytes, even
  // though their third arguments differ. The two build directories stay separate lines that keep
  // their paths, so there are three lines.
  note_left(left, entry("/c/a/1", StorageKind::ArtifactCache, 5, 0), "x", "in use");
  note_left(left, entry("/c/a/2", StorageKind::ArtifactCache, 7, 0), "y", "in use");
  note_left(left, build_dir("/c/b/1", 3, 0), "held", "a running process holds it");
  note_left(left, build_dir("/c/b/2", 4, 0), "held", "a running process holds it");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(util::json_compact(left_entry_json(left[0])),
            R"({"kind":"artifact cache","path":null,"count":2,"bytes":12,"why":"in use"})");
  EXPECT_EQ(left[2].path, std::filesystem::path("/c/b/2"));

  CollectionOutcome outcome;
  // Successive failures join with "; ".
  note_failure(outcome, "one");
  note_failure(outcome, "two");
  EXPECT_EQ(outcome.failed, "one; two");
}

TEST(Collect, KindCountsTakeEachEntrysTotalSoASharedFileCountsInBothKinds) {
  ClassifiedCache cache;
  // Each entry counts its own bytes plus its shared files. Directory a is 10+100, and with b's 1
  // the directories total 111. The artifact is 5+100=105. The result lists kinds in kind order,
  // not input order.
  CacheEntry dir = build_dir("/c/builds/a", 10, 0);
  CacheEntry artifact = entry("/c/artifacts/e/1", StorageKind::ArtifactCache, 5, 0);
  link(cache, dir, 1, 100, 2);
  link(cache, artifact, 1, 100, 2);
  auto counts = count_by_kind({artifact, dir, build_dir("/c/builds/b", 1, 0)});
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].kind, StorageKind::BuildDirectories);
  EXPECT_EQ(counts[0].count, 2u);
  EXPECT_EQ(counts[0].bytes, 111u);
  EXPECT_EQ(counts[1].kind, StorageKind::ArtifactCache);
  EXPECT_EQ(counts[1].bytes, 105u);
}

TEST(Collect, Texts) {
  struct Case {
    std::uint64_t window;
    std::string text;
  };
  // Windows print in the largest whole unit that divides them: 90 minutes stays minutes, 61
  // seconds stays seconds, and half a second truncates to 0 seconds. A count of 1 takes the
  // singular.
  for (const auto& c : std::vector<Case>{{8 * kHour, "8 hours"},
                                         {90 * kMinute, "90 minutes"},
                                         {kHour, "1 hour"},
                                         {kSecond / 2, "0 seconds"},
                                         {61 * kSecond, "61 seconds"},
                                         {kMinute, "1 minute"}})
    EXPECT_EQ(window_text(c.window), c.text) << c.window;

  // The bounds reason appends the idle time, and an idle time of 3 seconds reads "just now". The
  // Cargo class prefixes its detail with "Cargo: ".
  EXPECT_EQ(fmt_removal_reason({RemovalReason::Class::BoundsNeededRoom, {}, 3 * kDay}),
            "the bounds needed room, and nothing had used it for 3 days");
  EXPECT_EQ(fmt_removal_reason({RemovalReason::Class::BoundsNeededRoom, {}, 3 * kSecond}),
            "the bounds needed room, and nothing had used it for just now");
  EXPECT_EQ(fmt_removal_reason({RemovalReason::Class::Cargo, "Removed 3 files", 0}), "Cargo: Removed 3 files");
  EXPECT_EQ(removal_class_text(RemovalReason::Class::Cargo), "Cargo");
}

}  // namespace
