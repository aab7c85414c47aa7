// The worktrees analysis over workspace stores written by the tests: which
// workspaces are compared, how their build directories and build times are
// judged, and what counts as a duplicate.

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "git_fixture.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "waste/worktrees.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Creates any missing parent directories first, so records can be written at any depth in a fresh
// store; an existing file is overwritten.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One throwaway home and cache inside a temporary directory. analysed logs every workspace the
// analysis asks to bring up to date, as "rootname/sessionid".
struct Machine {
  TempDir dir;
  util::Layout layout = util::layout_at(dir / "home", dir / "home/cache");
  std::vector<std::string> analysed;

  // A recorded workspace; `build_dir` empty leaves it without run reports.
  store::WorkspaceStore workspace(const std::string& name, const std::string& build_dir,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals,
                                  const json::array& entries, const fs::path& parent = {}) {
    // Workspaces sit side by side in the temporary directory unless parent is given. The manifest
    // written next is what makes each root a Cargo workspace.
    const fs::path root = util::canonical_or_given(parent.empty() ? dir.path() : parent) / name;
    write(root / "Cargo.toml", "[package]\n");
    auto store = store::open_workspace_store(layout, root);
    EXPECT_TRUE(store::ensure_workspace_dir(store));
    // Session ids run "010", "011" and so on, one per interval. Each interval is a start and a
    // duration in nanoseconds, so {100, 100} is a build over [100, 200].
    int n = 0;
    for (auto [start, duration] : intervals) {
      const std::string id = "01" + std::to_string(n++);
      write(store::session_record_path(store, id),
            json::serialize(json::object{{"started_wall_ns", start}, {"duration_ns", duration}}));
      // With no build directory, no run summary is written, and the workspace's sharing state is
      // then unknown.
      if (!build_dir.empty())
        write(store::run_summary_path(store, id),
              json::serialize(json::object{{"workspace", {{"build_directory", build_dir}}}}));
    }
    // All entries go under the single key "k" of a version 1 unit index. A test damages a store by
    // overwriting this file.
    write(store::units_index_path(store), json::serialize(json::object{{"version", 1}, {"units", {{"k", entries}}}}));
    return store;
  }

  // The callback takes the place of updating another workspace. It logs each call and fails only
  // for the root named by failing, so that workspace's record carries the error.
  util::Result<json::object> analyse(const store::WorkspaceStore& current, const std::string& failing = "") {
    return waste::worktrees_analysis(layout, current, [&](const store::WorkspaceStore& other, std::string_view id) {
      analysed.push_back(other.root->filename().string() + "/" + std::string(id));
      if (other.root->filename() == failing) return util::Result<void>(util::fail("session 01 has no record"));
      return util::Result<void>();
    });
  }
};

// dur and bytes are JSON values, so a test can pass null or a string to see that entry left out of
// the sums.
json::object entry(const std::string& portable, const std::string& package, json::value dur, json::value bytes) {
  return {{"portable_id", portable}, {"package", package}, {"version", "1.0.0"}, {"dur_ns", dur}, {"bytes", bytes}};
}

// Matches a record by the last component of its root and throws when none matches, which lets a
// test show that the current workspace is not listed.
const json::object& other(const json::object& result, const std::string& name) {
  for (const auto& record : result.at("others").as_array())
    if (fs::path(std::string(record.at("root").as_string())).filename() == name) return record.as_object();
  throw std::runtime_error("no record of " + name);
}

// A build directory missing on either side gives unknown. Different directories give isolated even
// while builds overlap. In a shared directory only overlapping intervals contend: [100, 200]
// against [200, 300] just touch, [100, 201] overlaps, and having no builds of one's own is safe.
TEST(Worktrees, SharingStateByDirectoryAndOverlappingBuilds) {
  using waste::WorkspaceActivity;
  struct Case {
    std::optional<std::string> mine, theirs;
    std::vector<waste::Interval> my_builds, their_builds;
    const char* state;
  } cases[] = {
      {std::nullopt, "b", {}, {}, "unknown"},
      {"a", std::nullopt, {}, {}, "unknown"},
      {"a", "b", {{100, 200}}, {{150, 300}}, "isolated"},
      {"a", "a", {{100, 200}}, {{200, 300}}, "shared-safe"},
      {"a", "a", {{100, 201}}, {{200, 300}}, "shared-contended"},
      {"a", "a", {{250, 260}}, {{200, 300}}, "shared-contended"},
      {"a", "a", {}, {{200, 300}}, "shared-safe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(waste::sharing_state(WorkspaceActivity{c.mine, c.my_builds}, WorkspaceActivity{c.theirs, c.their_builds}),
              c.state);
}

TEST(Worktrees, RecordedWorkspacesOutsideGitAreComparedAndJudged) {
  Machine m;
  json::array mine;
  // The current workspace holds twenty entries, p0 to p19, labelled pkg10 to pkg29, each costing
  // 1.
  for (int i = 0; i < 20; ++i) mine.emplace_back(entry("p" + std::to_string(i), "pkg" + std::to_string(i + 10), 1, 1));
  auto current = m.workspace("current", "/build/current", {{100, 100}}, mine);

  // 20 identical entries with 17 labels, one twice, one without a duration,
  // and one unknown entry.
  json::array theirs;
  for (int i = 0; i < 17; ++i)
    theirs.emplace_back(entry("p" + std::to_string(i), "pkg" + std::to_string(i + 10), 10, 100));
  theirs.emplace_back(entry("p0", "pkg10", 10, 100));
  theirs.emplace_back(entry("p17", "pkg27", nullptr, "x"));
  theirs.emplace_back(entry("p18", "pkg28", 10, 100));
  theirs.emplace_back(entry("new", "other", 1000, 1000));
  theirs.emplace_back(json::value(3));
  // Traced: 22 of the 23 entries are objects, since the bare 3 is skipped. Twenty match the
  // current portable ids: p0 to p16, the second p0, p17 and p18; "new" does not. Compile time is
  // 190, nineteen durations of 10 with p17's null left out. Bytes are 1900, nineteen sizes of 100
  // with p17's string left out.
  m.workspace("isolated", "/build/isolated", {{500, 10}}, theirs);
  // Both share the current build directory. [200, 300] only touches the current [100, 200], while
  // [150, 250] overlaps it.
  m.workspace("safe", "/build/current", {{200, 100}}, json::array{entry("p1", "pkg11", 7, 7)});
  m.workspace("contended", "/build/current", {{150, 100}}, json::array{entry("p1", "pkg11", 7, 7)});
  m.workspace("quiet", "", {}, json::array{entry("p1", "pkg11", 7, 7)});
  // failing is refused by the callback in analyse. damaged gets a version 2 index, which the
  // analysis reports as an error on that workspace alone.
  m.workspace("failing", "/build/f", {{1, 1}}, json::array());
  auto damaged = m.workspace("damaged", "/build/d", {{1, 1}}, json::array());
  write(store::units_index_path(damaged), R"({"version":2,"units":{}})");

  auto result = m.analyse(current, "failing");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("build_directory"), "/build/current");
  EXPECT_EQ(result->at("repository_detected"), false);
  EXPECT_EQ(result->at("unavailable").at("worktrees"),
            "not a git repository; only workspaces previously built through Zelkorin are compared");
  // Six others: every recorded workspace except the current one, with failing and damaged
  // included.
  EXPECT_EQ(result->at("others").as_array().size(), 6u);
  EXPECT_THROW(other(*result, "current"), std::runtime_error);

  const auto& isolated = other(*result, "isolated");
  EXPECT_EQ(isolated.at("state"), "isolated");
  EXPECT_TRUE(isolated.at("same_repository").is_null());
  EXPECT_EQ(isolated.at("recorded_units"), 22);
  EXPECT_EQ(isolated.at("identical_units"), 20);
  EXPECT_EQ(isolated.at("identical_unit_compile_ns"), 190);
  EXPECT_EQ(isolated.at("identical_unit_bytes"), 1900);
  // Of all the others, only this isolated one counts as a duplicate, so the summary below repeats
  // its numbers.
  EXPECT_EQ(isolated.at("counts_as_duplicate"), true);
  const auto& sample = isolated.at("sample").as_array();
  ASSERT_EQ(sample.size(), waste::kSampleSize);
  // Labels are package@version. The sample begins at pkg10 and ends at pkg24 after kSampleSize
  // labels.
  EXPECT_EQ(sample.front(), "pkg10@1.0.0");
  EXPECT_EQ(sample.back(), "pkg24@1.0.0");

  struct Case {
    const char* name;
    const char* state;
  } cases[] = {{"safe", "shared-safe"}, {"contended", "shared-contended"}, {"quiet", "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(other(*result, c.name).at("state"), c.state) << c.name;
    EXPECT_EQ(other(*result, c.name).at("counts_as_duplicate"), false) << c.name;
    EXPECT_EQ(other(*result, c.name).at("identical_units"), 1) << c.name;
  }
  // A failed update reduces the record to root, state and error, with no counts.
  EXPECT_EQ(json::serialize(other(*result, "failing")),
            R"({"root":")" + std::string(other(*result, "failing").at("root").as_string()) +
                R"(","state":"unknown","error":"session 01 has no record"})");
  EXPECT_TRUE(other(*result, "damaged").at("error").as_string().starts_with("the unit index "));

  EXPECT_EQ(json::serialize(result->at("summary")),
            R"({"duplicate_units":20,"duplicate_compile_ns":190,"duplicate_bytes":1900})");
  EXPECT_EQ(result->at("advice").as_array().size(), 3u);
  // Only workspaces with sessions are brought up to date, each at its newest.
  EXPECT_EQ(std::count(m.analysed.begin(), m.analysed.end(), "isolated/010"), 1);
  EXPECT_TRUE(std::none_of(m.analysed.begin(), m.analysed.end(),
                           [](const std::string& s) { return s.starts_with("quiet/") || s.starts_with("current/"); }));

  // Nothing identical in a separate directory: no advice.
  Machine alone;
  // Separate build directories and no shared portable id give nothing identical to advise on.
  auto lonely = alone.workspace("lonely", "/b/1", {{1, 1}}, json::array{entry("x", "x", 1, 1)});
  alone.workspace("peer", "/b/2", {{1, 1}}, json::array{entry("y", "y", 1, 1)});
  auto quiet = alone.analyse(lonely);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->at("advice").as_array().empty());
  EXPECT_EQ(other(*quiet, "peer").at("state"), "isolated");
}

TEST(Worktrees, GitWorktreesWithTheWorkspaceAtTheSameRelativePathAreCandidates) {
  Machine m;
  // The workspace lives in crates/ws of a repository with two worktrees. Removing the manifest
  // from bare's checkout leaves only feature's crates/ws at the same relative path.
  const fs::path repo = m.dir / "repo";
  write(repo / "crates/ws/Cargo.toml", "[workspace]\n");
  write(repo / "README", "x\n");
  commit_all(repo);
  git(repo, {"worktree", "add", "-q", "-b", "feature", (m.dir / "feature").string()});
  git(repo, {"worktree", "add", "-q", "-b", "bare", (m.dir / "bare").string()});
  fs::remove(m.dir / "bare/crates/ws/Cargo.toml");

  // The current store is opened at the canonical workspace path and given an empty index and no
  // sessions.
  auto current = store::open_workspace_store(m.layout, util::canonical_or_given(repo / "crates/ws"));
  write(store::units_index_path(current), R"({"version":1,"units":{}})");
  auto result = m.analyse(current);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("repository_detected"), true);
  EXPECT_TRUE(result->at("unavailable").as_object().empty());
  // The worktree whose checkout lacks the manifest is no candidate, and the
  // current workspace is never among the others.
  ASSERT_EQ(result->at("others").as_array().size(), 1u);
  const auto& feature = result->at("others").at(0);
  EXPECT_EQ(feature.at("root"),
            json::value(util::os_to_string_lossy(util::canonical_or_given(m.dir / "feature/crates/ws"))));
  EXPECT_EQ(feature.at("same_repository"), true);
  // The feature worktree has no run summaries, so its build directory and state stay unknown.
  EXPECT_EQ(feature.at("state"), "unknown");

  // A store with no root is refused outright instead of producing a result.
  store::WorkspaceStore outside{"_none", m.dir / "none", std::nullopt};
  auto refused = m.analyse(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not inside a Cargo workspace");
}

}  // namespace
