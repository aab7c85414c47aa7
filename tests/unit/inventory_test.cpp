// The inventory of one build directory, and the measurement of a tree: real
// files in a temporary directory, judged against a clock moved forward.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>

#include "inventory/inventory.hpp"
#include "inventory/measure.hpp"
#include "json_members.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// One day in nanoseconds: 86,400 seconds times 10^9.
constexpr std::uint64_t kDay = 86'400'000'000'000ull;
const std::string kHash = "0123456789abcdef";

// Writes `bytes` copies of 'x' after creating the parent directories, so each file's logical size
// is exactly the number passed.
void write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Options whose clock stands `days_later` after now.
inventory::InventoryOptions later(std::uint64_t days_later, std::uint64_t stale_days = 30) {
  // days_later * kDay is added to the real clock, so a file written just now is days_later days
  // old to the scan.
  return {.size_target = std::nullopt, .stale_days = stale_days, .now_ns = util::now_unix_ns() + days_later * kDay};
}

// Usage and session markers default to empty and are passed in the order scan_build_dir takes
// them.
json::object scan(const fs::path& root, const inventory::InventoryOptions& options,
                  const inventory::UnitUsageMaps& usage = {}, const std::vector<json::value>& sessions = {}) {
  return inventory::scan_build_dir(root, usage, options, sessions);
}

std::uint64_t u64(const json::value& value) { return value.to_number<std::uint64_t>(); }

// Returns the first planned candidate with that group, or null when the group was not chosen. A
// non-null result therefore means the group is in the plan.
const json::object* candidate(const json::object& report, std::string_view group) {
  for (const auto& c : report.at("gc_plan").at("candidates").as_array())
    if (c.at("group").as_string() == group) return &c.as_object();
  return nullptr;
}

// An empty directory still gives a complete report with one note, an unknown regeneration
// estimate, and a null budget and blocker.
TEST(InventoryScan, EmptyAndMissingDirectories) {
  TempDir dir;
  auto empty = scan(dir.path(), later(0));
  EXPECT_EQ(empty.at("complete"), true);
  EXPECT_EQ(u64(empty.at("files")), 0u);
  EXPECT_TRUE(empty.at("categories").as_object().empty());
  EXPECT_TRUE(empty.at("reclaimability").as_object().empty());
  const auto& plan = empty.at("gc_plan");
  EXPECT_EQ(u64(plan.at("candidate_groups")), 0u);
  EXPECT_EQ(plan.at("regeneration_estimate").at("kind"), "unknown");
  EXPECT_TRUE(plan.at("regeneration_estimate").at("compile_time_ns").is_null());
  EXPECT_TRUE(plan.at("size_budget").is_null());
  EXPECT_TRUE(plan.at("blocked_by").is_null());
  EXPECT_EQ(empty.at("notes").as_array().size(), 1u);
  // The members in the order a reader of the document expects.
  std::vector<std::string> keys = testing_support::member_names(empty);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "scanned_at", "complete", "errors", "files", "logical_bytes",
                                            "allocated_bytes", "hardlink_duplicate_bytes_excluded",
                                            "shared_outside_bytes", "symlinks_not_followed", "categories",
                                            "reclaimability", "active", "gc_plan", "notes"}));

  // A missing root makes the scan incomplete with one counted error rather than failing outright.
  auto missing = scan(dir / "missing", later(0));
  EXPECT_EQ(missing.at("complete"), false);
  EXPECT_EQ(u64(missing.at("errors").at("count")), 1u);
  EXPECT_EQ(u64(missing.at("files")), 0u);
}

// Old files of a unit the index knows, one it does not, and final output.
TEST(InventoryScan, ReclaimabilityByUseAndAge) {
  TempDir dir;
  write(dir / ("debug/deps/libused-" + kHash + ".rlib"), 100);
  write(dir / ("debug/deps/libidle-" + kHash + ".rlib"), 200);
  write(dir / ("debug/deps/libidle-" + kHash + ".rmeta"), 10);
  write(dir / ("debug/deps/libgone-" + kHash + ".rlib"), 300);
  write(dir / "debug/app", 1000);
  write(dir / "debug/incremental/app-1/s-1/dep-graph.bin", 50);
  write(dir / "stray/a/b/c", 7);
  write(dir / ("zelko-bench/run-1/debug/deps/libidle-" + kHash + ".rlib"), 20);

  // With the clock 40 days on, "used" was last used 1 day ago. "idle" was last used 35 days ago,
  // past the 30-day window, and has a known 5,000,000 ns compile time. "gone" has no usage entry
  // at all.
  inventory::UnitUsageMaps usage;
  const auto options = later(40);
  usage.last_used_ns["used-" + kHash] = options.now_ns - kDay;
  usage.last_used_ns["idle-" + kHash] = options.now_ns - 35 * kDay;
  usage.last_compile_ns["idle-" + kHash] = 5'000'000;
  auto report = scan(dir.path(), options, usage);

  // The classes come out in name order. Only the final binary debug/app is required (1000 bytes),
  // the recently used unit is reusable (100), and the stray path is uncertain (7). Everything else
  // sums to 200+10+300+50+20 = 580 rebuildable.
  const auto& classes = report.at("reclaimability").as_object();
  std::vector<std::string> names;
  for (const auto& [name, counts] : classes) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"rebuildable", "required", "reusable", "uncertain"}));
  EXPECT_EQ(u64(classes.at("required").at("allocated_bytes")), 1000u);
  EXPECT_EQ(u64(classes.at("reusable").at("allocated_bytes")), 100u);
  EXPECT_EQ(u64(classes.at("uncertain").at("allocated_bytes")), 7u);
  EXPECT_EQ(u64(classes.at("rebuildable").at("allocated_bytes")), 200u + 10 + 300 + 50 + 20);

  // Known usage older than the window gives the idle reason and carries the recorded compile time
  // as regeneration cost. Age is the full 40 days the clock moved.
  const auto* idle = candidate(report, "unit:idle-" + kHash);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->at("reason"), "unit not used by any recorded build within the staleness window");
  EXPECT_EQ(u64(idle->at("regeneration_cost_ns")), 5'000'000u);
  EXPECT_EQ(u64(idle->at("age_days")), 40u);
  const auto* gone = candidate(report, "unit:gone-" + kHash);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("reason"), "not referenced by any recorded build and older than the staleness window");
  EXPECT_TRUE(gone->at("regeneration_cost_ns").is_null());
  // The same unit under a bench run prefix gets the unreferenced reason and no cost, because its
  // group differs from the one the usage maps name.
  const auto* bench = candidate(report, "zelko-bench/run-1/unit:idle-" + kHash);
  ASSERT_TRUE(bench);
  EXPECT_EQ(bench->at("reason"), "not referenced by any recorded build and older than the staleness window");
  EXPECT_TRUE(bench->at("regeneration_cost_ns").is_null());
  EXPECT_EQ(candidate(report, "debug/incremental/app-1")->at("reason"),
            "regenerated on demand and not modified within the staleness window");

  // idle's two groups count as one unit of known cost; gone is unknown.
  const auto& estimate = report.at("gc_plan").at("regeneration_estimate");
  // The estimate totals 5,000,000 ns from the single unit with a known cost, while gone is the one
  // unit counted as unknown.
  EXPECT_EQ(estimate.at("kind"), "measured");
  EXPECT_EQ(u64(estimate.at("compile_time_ns")), 5'000'000u);
  EXPECT_EQ(u64(estimate.at("units_with_known_cost")), 1u);
  EXPECT_EQ(u64(estimate.at("units_with_unknown_cost")), 1u);
  // Largest first.
  const auto& list = report.at("gc_plan").at("candidates").as_array();
  // gone's 300-byte rlib is the largest candidate, so it is listed first.
  EXPECT_EQ(list.front().at("group").as_string(), "unit:gone-" + kHash);
  // The four rlibs count as dependency: used, idle, gone and the bench copy. The rmeta falls in
  // another category.
  EXPECT_EQ(u64(report.at("categories").at("dependency").at("files")), 4u);
}

TEST(InventoryScan, StalenessWindowBounds) {
  TempDir dir;
  write(dir / ("debug/deps/libx-" + kHash + ".rlib"), 10);
  struct Case {
    std::uint64_t stale_days;
    std::uint64_t candidates;
  };
  // Window 0: everything written before the scan is old. A window reaching
  // before the epoch: nothing is.
  for (const auto& c : {Case{0, 1}, Case{30, 0}, Case{UINT64_MAX, 0}, Case{UINT64_MAX / kDay + 1, 0}}) {
    // The clock moves only 1,000,000 ns past now, so the freshly written file is just older than
    // zero days and counts as old with window 0. With window 30 it is fresh. UINT64_MAX days, and
    // UINT64_MAX / kDay + 1 (the smallest count whose nanoseconds exceed 64 bits), both expect no
    // candidate. A product that wrapped into a short window would have produced one.
    auto options = later(0, c.stale_days);
    options.now_ns += 1'000'000;
    auto report = scan(dir.path(), options);
    EXPECT_EQ(u64(report.at("gc_plan").at("candidate_groups")), c.candidates) << c.stale_days;
  }
}

TEST(InventoryScan, ManyCandidatesAreCutAfterTwoHundred) {
  TempDir dir;
  // Sizes run 1 to 7 bytes by i % 7, and zero-padded names keep the units in numeric order. All
  // 250 files are 40 days old and unused, so every one is a candidate.
  for (int i = 0; i < 250; ++i) write(dir / fmt::format("debug/deps/libu{:03}-{}.rlib", i, kHash), 1 + i % 7);
  auto report = scan(dir.path(), later(40));
  const auto& plan = report.at("gc_plan");
  // The count and candidate_bytes cover all 250 groups, while the list stops at 200.
  // candidate_bytes therefore equals the whole directory's allocated bytes.
  EXPECT_EQ(u64(plan.at("candidate_groups")), 250u);
  EXPECT_EQ(plan.at("candidates").as_array().size(), 200u);
  EXPECT_EQ(plan.at("candidates_truncated"), true);
  EXPECT_EQ(u64(plan.at("candidate_bytes")), u64(report.at("allocated_bytes")));
  // Bytes descending, then the group text ascending.
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& c : plan.at("candidates").as_array())
    order.emplace_back(u64(c.at("allocated_bytes")), std::string(c.at("group").as_string()));
  // Checks the order: a larger byte count comes first, and equal counts order by group text
  // ascending.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }));
}

// With a target of 0 and only the old rlib, the plan removes everything and meets the target. The
// second pass adds a 5-byte final binary, which is required and never a candidate. That leaves 5
// bytes after the plan, so the target is missed. The rlib from the first pass is still there.
TEST(InventoryScan, SizeTargetOfZero) {
  TempDir dir;
  write(dir / ("debug/deps/libx-" + kHash + ".rlib"), 10);
  struct Case {
    bool with_final;
    bool met;
  };
  for (const auto& c : {Case{false, true}, Case{true, false}}) {
    if (c.with_final) write(dir / "debug/app", 5);
    auto options = later(40);
    options.size_target = 0;
    auto budget = scan(dir.path(), options).at("gc_plan").at("size_budget");
    EXPECT_EQ(budget.at("met_by_plan"), c.met) << c.with_final;
    EXPECT_EQ(u64(budget.at("after_plan_bytes")), c.with_final ? 5u : 0u);
  }
}

TEST(InventoryScan, OtherSessionsBlockThePlan) {
  TempDir dir;
  write(dir / ("debug/deps/libx-" + kHash + ".rlib"), 10);
  // The current process's pid marks a session as this one.
  const std::uint64_t self = platform::current_pid();
  struct Case {
    std::vector<json::value> markers;
    bool blocked;
    json::array sessions;
  };
  // A marker carrying this pid does not block. A different pid blocks and its session name is
  // listed. A marker whose pid is not a number also blocks and lists null for its absent session.
  const Case cases[] = {
      {{json::object{{"session", "mine"}, {"pid", self}}}, false, {}},
      {{json::object{{"session", "other"}, {"pid", self + 1}}}, true, {"other"}},
      {{json::object{{"pid", "not a number"}}}, true, {nullptr}},
  };
  for (const auto& c : cases) {
    auto report = scan(dir.path(), later(40), {}, c.markers);
    const auto& plan = report.at("gc_plan");
    EXPECT_EQ(plan.at("blocked_by").is_string(), c.blocked);
    // Blocking leaves the candidates planned at 10 bytes and only drops what is reclaimable now to
    // 0.
    EXPECT_EQ(u64(plan.at("candidate_bytes")), 10u);
    EXPECT_EQ(u64(plan.at("reclaimable_now_bytes")), c.blocked ? 0u : 10u);
    EXPECT_EQ(report.at("active").at("zelko_sessions"), c.sessions);
  }
}

// A Cargo building in the directory holds its lock there; a lock file that
// nobody holds is no Cargo.
TEST(InventoryScan, ACargoHoldingItsLockIsActive) {
  // The lock file alone, with no process holding it, reads as not held. While a second process
  // holds a lock on it, the flag turns true.
  TempDir dir;
  write(dir / "debug/.cargo-lock", 0);
  EXPECT_EQ(scan(dir.path(), later(0)).at("active").at("cargo_lock_held"), false);
  ReadyProcess cargo(flock_holding(dir / "debug/.cargo-lock", false));
  EXPECT_EQ(scan(dir.path(), later(0)).at("active").at("cargo_lock_held"), true);
}

// A directory link inside the tree counts as one small file whose logical size is the length of
// its target path, not the 200,000 bytes behind it. It is classed uncertain and unknown-generated.
TEST(InventoryScan, LinksAreOneSmallFile) {
  TempDir dir;
  write(dir / "big/a", 100000);
  write(dir / "big/b/c", 100000);
  fs::create_directories(dir / "target/debug");
  fs::create_directory_symlink(dir / "big", dir / "target/debug/big");
  auto report = scan(dir / "target", later(0));
  EXPECT_EQ(u64(report.at("files")), 1u);
  EXPECT_EQ(u64(report.at("symlinks_not_followed")), 1u);
  EXPECT_EQ(u64(report.at("logical_bytes")), (dir / "big").string().size());
  EXPECT_EQ(u64(report.at("reclaimability").at("uncertain").at("files")), 1u);
  EXPECT_TRUE(report.at("categories").as_object().contains("unknown-generated"));

  // measure_tree also counts the link once, and follows it only when the link itself is the root
  // it is given.
  auto tree = inventory::measure_tree(dir / "target", "x");
  ASSERT_TRUE(tree);
  EXPECT_EQ(u64(tree->at("files")), 1u);
  // Followed at the root only.
  EXPECT_EQ(u64(inventory::measure_tree(dir / "target/debug/big", "x")->at("files")), 2u);
}

// The hash-directory layout: `out` beside `run` is a script's output,
// whichever the walk meets first.
TEST(InventoryScan, ScriptRunsFoundAfterTheirOutput) {
  // Whatever order the walk takes, foo's out/gen.rs and run/stdout both count as build-script
  // output in one candidate group. bar has no run directory, so its out/libbar.rlib is a
  // dependency by name.
  TempDir dir;
  write(dir / ("debug/build/foo/" + kHash + "/out/gen.rs"), 3);
  write(dir / ("debug/build/foo/" + kHash + "/run/stdout"), 4);
  write(dir / ("debug/build/bar/" + kHash + "/out/libbar.rlib"), 5);
  auto report = scan(dir.path(), later(40));
  EXPECT_EQ(u64(report.at("categories").at("build-script-output").at("files")), 2u);
  EXPECT_EQ(u64(report.at("categories").at("dependency").at("files")), 1u);
  EXPECT_EQ(u64(candidate(report, "debug/build/foo/" + kHash)->at("files")), 2u);
}

TEST(InventoryScan, NamesThatAreNotTextStillGiveJson) {
  TempDir dir;
  // The \xff byte is not valid UTF-8 on its own. The serialize-then-parse round trip checks the
  // report is still valid JSON.
  write(dir / "debug/deps/lib\xff.bin", 1);
  auto report = scan(dir.path(), later(40));
  auto parsed = json::parse(json::serialize(report));
  EXPECT_EQ(u64(parsed.at("files")), 1u);
  EXPECT_EQ(u64(report.at("categories").at("unknown-generated").at("files")), 1u);
  // The one file is unknown-generated, so uncertain is the only reclaimability class.
  EXPECT_EQ(report.at("reclaimability").as_object().begin()->key(), "uncertain");
}

// Listing as a user the directories shut out (root lists everything).
TEST(InventoryScanDeathTest, UnreadableDirectoriesAreCountedAndSampled) {
  TempDir dir;
  // The temporary directory is opened to everyone so a process running as another user can reach
  // inside it.
  fs::permissions(dir.path(), fs::perms::all);
  for (int i = 0; i < 25; ++i) {
    fs::create_directories(dir / fmt::format("t/shut{:02}", i));
    // A directory with no permissions cannot be listed by anyone but root.
    fs::permissions(dir / fmt::format("t/shut{:02}", i), fs::perms::none);
  }
  write(dir / "t/debug/app", 1);
  fs::permissions(dir / "t", fs::perms::all);
  fs::permissions(dir / "t/debug", fs::perms::all);
  // The scan runs in a death-test child, so dropping to another gid and uid when running as root
  // leaves the test process unchanged. The child exits 3 if the drop fails and 1 for any wrong
  // value. Twenty-five shut directories give 25 errors with samples capped at 20, and only
  // debug/app is counted.
  EXPECT_EXIT(
      {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto report = scan(dir / "t", later(0));
        const auto& errors = report.at("errors");
        bool ok = u64(errors.at("count")) == 25 && errors.at("samples").as_array().size() == 20 &&
                  report.at("complete") == false && u64(report.at("files")) == 1;
        auto tree = inventory::measure_tree(dir / "t", "x");
        ok = ok && tree && tree->at("complete") == false && u64(tree->at("files")) == 1;
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Gives the owner back access to the shut directories before the temporary directory goes away.
  for (int i = 0; i < 25; ++i) fs::permissions(dir / fmt::format("t/shut{:02}", i), fs::perms::owner_all);
}

TEST(InventoryMeasure, TreesAndSharedCaches) {
  TempDir dir;
  // measure_tree gives nothing for a missing path or a plain file.
  EXPECT_FALSE(inventory::measure_tree(dir / "missing", "x"));
  write(dir / "file", 3);
  EXPECT_FALSE(inventory::measure_tree(dir / "file", "x"));
  fs::create_directories(dir / "empty");
  auto empty = inventory::measure_tree(dir / "empty", "compiler-cache");
  ASSERT_TRUE(empty);
  // An empty directory measures to zeros, carries the given category, and is complete, with
  // members in this order.
  EXPECT_EQ(json::serialize(*empty), fmt::format(R"({{"files":0,"logical_bytes":0,"allocated_bytes":0,)"
                                                 R"("category":"compiler-cache","root":"{}","complete":true}})",
                                                 (dir / "empty").string()));

  struct Case {
    std::optional<std::string> sccache_dir, home, userprofile;
    std::optional<fs::path> expected;
  };
  // A set sccache directory wins even when empty. Otherwise home's .cache/sccache is used, and an
  // empty home gives nothing rather than falling back to userprofile. Userprofile is used only
  // when home is unset.
  const Case cases[] = {
      {"/s", "/h", "/u", fs::path("/s")},
      {"", "/h", std::nullopt, fs::path("")},
      {std::nullopt, "/h", "/u", fs::path("/h/.cache/sccache")},
      {std::nullopt, "", "/u", std::nullopt},
      {std::nullopt, std::nullopt, "/u", fs::path("/u/.cache/sccache")},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inventory::compiler_cache_dir(c.sccache_dir, c.home, c.userprofile), c.expected);

  // A compiler cache that is not there gives no entry, whatever else exists.
  write(dir / "home/cargo/registry/cache/x.crate", 9);
  write(dir / "user/.cache/sccache/a", 1);
  // The 9-byte registry cache under home/cargo is always measured. A compiler-cache path that does
  // not exist adds no entry.
  auto caches = inventory::container_caches(dir / "home", dir / "nowhere");
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0].at("category"), "cargo-registry-cache");
  EXPECT_EQ(u64(caches[0].at("allocated_bytes")), 9u);
  // With an existing compiler cache there are two entries, and the compiler cache is listed first.
  caches = inventory::container_caches(dir / "home", dir / "user/.cache/sccache");
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_EQ(caches[0].at("category"), "compiler-cache");
}

}  // namespace

namespace {

// The build directory comes first, then the target. A missing entry is dropped, as is one
// resolving to a directory already listed, such as the link to build. With neither given the list
// is empty.
TEST(InventoryBuildDirectories, BuildDirectoryFirstAndOnce) {
  TempDir dir;
  fs::create_directories(dir / "build");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "build", dir / "link");
  using Paths = std::vector<fs::path>;
  struct Case {
    std::optional<fs::path> build, target;
    Paths expected;
  };
  const Case cases[] = {
      {dir / "build", dir / "target", {dir / "build", dir / "target"}},
      {dir / "build", dir / "link", {dir / "build"}},
      {dir / "missing", dir / "target", {dir / "target"}},
      {std::nullopt, dir / "build", {dir / "build"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inventory::build_directories(c.build, c.target), c.expected);
}

}  // namespace
