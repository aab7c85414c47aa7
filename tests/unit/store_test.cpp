/*
 * Exercises the per-workspace store: deriving its id and directory from a workspace root, creating
 * its tree and workspace record, naming the per-session files, listing and resolving session ids,
 * pruning old runs, and listing workspaces. StoreTest owns a temporary program home and its
 * layout, and a store opened from it exists only as paths until ensure_workspace_dir or a write
 * creates files. seed writes records at the paths the store itself reports, so the tests build
 * state only through the store's own path functions. Ids from sid sort by their tail, which gives
 * the oldest-first order that listing, run references and pruning depend on.
 */
#include "store/store.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// A store under a temporary program home.
class StoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh home, so stores never share files between tests.
  TempDir home_;
  // The cache directory sits inside the home, so the temporary directory holds everything the
  // layout points at.
  util::Layout layout_ = util::layout_at(home_.path(), home_.path() / "cache");

  store::WorkspaceStore open(const fs::path& root) { return store::open_workspace_store(layout_, root); }

  // A session record (and optionally its summary and events) in the store.
  void seed(const store::WorkspaceStore& s, const std::string& id, std::optional<boost::json::value> record,
            bool summary = false, bool events = false) {
    // The record path comes from the store, so seeding follows whatever layout session_record_path
    // defines. Parent directories are created because a freshly opened store has none.
    const fs::path path = store::session_record_path(s, id);
    fs::create_directories(path.parent_path());
    // With no record given, the file holds text that is not JSON, which stands for an unreadable
    // record.
    std::ofstream(path) << (record ? boost::json::serialize(*record) : std::string("not json"));
    if (summary) {
      // Summaries and event files are empty objects; only whether they exist matters to the store
      // functions tested here.
      ASSERT_TRUE(util::write_json(store::run_summary_path(s, id), boost::json::object{}));
    }
    if (events) {
      ASSERT_TRUE(util::write_json(store::events_dir(s, id) / "e1.json", boost::json::object{}));
    }
  }
};

// RunReferences shows this counts as a build run: instrumented is the boolean true and
// events_in_parent is not true.
boost::json::value build_run() { return boost::json::object{{"instrumented", true}}; }

// Time-ordered session ids: a common time part, then the given tail.
std::string sid(const std::string& tail) { return "01JAAAAAAA" + std::string(16 - tail.size(), 'Q') + tail; }

TEST_F(StoreTest, IdIsTheDigestOfTheCanonicalRoot) {
  // A path that does not exist still gets a fixed id, and the pinned value makes any change to how
  // ids are derived show up here.
  EXPECT_EQ(store::workspace_id("/nonexistent/zelko-x"), "e7ab9acf8035ca4d");
  TempDir dir;
  fs::create_directory(dir / "ws");
  fs::create_directory_symlink(dir / "ws", dir / "alias");
  const std::string id = store::workspace_id(dir / "ws");
  // An id is 16 lowercase hexadecimal characters.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The symlink and the trailing "." both resolve to the same canonical directory, so all three
  // spellings share one id and therefore one store.
  EXPECT_EQ(store::workspace_id(dir / "alias"), id);
  EXPECT_EQ(store::workspace_id(dir / "ws" / "."), id);

  const auto s = open(dir / "alias");
  EXPECT_EQ(s.id, id);
  // The store directory is named by the id under home/workspaces, even though root keeps the
  // alias.
  EXPECT_EQ(s.dir, home_.path() / "workspaces" / id);
  EXPECT_EQ(s.root, dir / "alias");  // kept as the caller gave it
  // Opening creates nothing on disk.
  EXPECT_FALSE(fs::exists(home_.path() / "workspaces"));
}

TEST_F(StoreTest, WorkspaceRecordWrittenOnceAndNeverForNone) {
  TempDir dir;
  fs::create_directory(dir / "ws");
  fs::create_directory_symlink(dir / "ws", dir / "alias");
  const auto s = open(dir / "alias");
  // ensure_workspace_dir creates the sessions directory and a workspace.json whose root is the
  // canonical path, not the alias passed to open.
  ASSERT_TRUE(store::ensure_workspace_dir(s));
  EXPECT_TRUE(fs::is_directory(s.dir / "sessions"));
  const auto record = util::read_json_file(s.dir / "workspace.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(util::json_str_field(*record, "root"), fs::canonical(dir / "ws").string());
  // created_at must parse as an RFC 3339 timestamp with nanoseconds; its value is not compared.
  EXPECT_TRUE(util::parse_rfc3339_ns(util::json_str_field(*record, "created_at")));
  // boost::json objects keep insertion order, so this checks that root is the first member
  // written.
  EXPECT_EQ(record->as_object().begin()->key(), "root");

  // Overwriting the record and ensuring again shows that an existing workspace.json is left as it
  // is, not rewritten.
  ASSERT_TRUE(util::write_json(s.dir / "workspace.json", boost::json::object{{"root", "/kept"}}));
  ASSERT_TRUE(store::ensure_workspace_dir(s));
  EXPECT_EQ(util::json_str_field(*util::read_json_file(s.dir / "workspace.json"), "root"), "/kept");

  // Without a workspace root the store uses the id "_none". It gets a sessions directory but no
  // workspace.json, since there is no root to record.
  const auto none = store::open_workspace_store(layout_, std::nullopt);
  EXPECT_EQ(none.id, "_none");
  EXPECT_EQ(none.dir, home_.path() / "workspaces" / "_none");
  EXPECT_FALSE(none.root);
  ASSERT_TRUE(store::ensure_workspace_dir(none));
  EXPECT_TRUE(fs::is_directory(none.dir / "sessions"));
  EXPECT_FALSE(fs::exists(none.dir / "workspace.json"));
}

TEST_F(StoreTest, EnsureFailsWhenTheStoreCannotBeMade) {
  // A regular file where the workspaces directory belongs makes creation fail, and
  // ensure_workspace_dir reports that as false.
  std::ofstream(home_ / "workspaces") << "a file in the way";
  EXPECT_FALSE(store::ensure_workspace_dir(open("/nonexistent/ws")));
}

TEST_F(StoreTest, PathsOfTheRecords) {
  const auto s = open("/nonexistent/ws");
  // Every per-session path hangs off s.dir under sessions, runs or events, keyed by the id;
  // nothing is created.
  EXPECT_EQ(store::session_record_path(s, "S1"), s.dir / "sessions/S1.json");
  EXPECT_EQ(store::run_summary_path(s, "S1"), s.dir / "runs/S1.json");
  EXPECT_EQ(store::events_dir(s, "S1"), s.dir / "events/S1");
  EXPECT_EQ(store::units_index_path(s), s.dir / "index/units.json");
  EXPECT_EQ(store::baselines_dir(s), s.dir / "baselines");
  EXPECT_EQ(store::benchmarks_dir(s), s.dir / "benchmarks");
  EXPECT_EQ(store::remediations_dir(s), s.dir / "remediations");
}

TEST_F(StoreTest, SessionIdsOldestFirstFromJsonEntries) {
  const auto s = open("/nonexistent/ws");
  EXPECT_TRUE(store::list_session_ids(s).empty());
  const fs::path sessions = s.dir / "sessions";
  // Listing looks only at names, so a directory called B.json is listed as session B even though
  // it cannot be loaded below.
  fs::create_directories(sessions / "B.json");  // a directory with such a name counts
  // Of these names only C.json and A.json are listed. Skipped are the wrong suffix, the \xff name,
  // the .tmp tail, the empty stem, and the stems "." and "..".
  for (const char* name : {"C.json", "A.json", "notes.txt", "\xff.json", "D.json.tmp", ".json", "..json", "...json"})
    std::ofstream(sessions / name) << "{}";
  // Ids come back sorted, oldest first.
  EXPECT_EQ(store::list_session_ids(s), (std::vector<std::string>{"A", "B", "C"}));
  // Loading the B directory fails. A has a readable "{}" record but no run summary.
  EXPECT_FALSE(store::load_session_record(s, "B"));
  EXPECT_FALSE(store::load_run_summary(s, "A"));
  EXPECT_TRUE(store::load_session_record(s, "A"));
}

TEST_F(StoreTest, RunReferences) {
  const auto s = open("/nonexistent/ws");
  const std::string a = sid("A1"), b = sid("B2"), c = sid("C3"), d = sid("D4"), e = sid("E5");
  seed(s, a, build_run());
  seed(s, b, boost::json::object{{"instrumented", true}, {"events_in_parent", true}});
  seed(s, c, build_run());
  // d's instrumented is the string "true", and b has events_in_parent true, so neither counts as a
  // build run.
  seed(s, d, boost::json::object{{"instrumented", "true"}});
  seed(s, e, boost::json::object{{"instrumented", true}, {"events_in_parent", false}});
  // A directory at f's record path is listed but unreadable. It counts among all six sessions but
  // not among the three build runs a, c and e.
  fs::create_directories(store::session_record_path(s, sid("F6")));  // unreadable record
  const std::string f = sid("F6");

  // latest~N counts back N from the newest session of the chosen set. Over all six, latest is f
  // and latest~5 is a; over build runs only, latest is e and latest~2 is a. The offset takes an
  // optional '+' and must fit in 64 bits: 18446744073709551615 is a valid reference that is out of
  // range, and one more is invalid. Any other text matches ids case-insensitively anywhere in the
  // id ("qqb2" mid-id, "01jaaa" at the start) over all sessions, so "" matches all six. The
  // keyword itself is case-sensitive.
  struct Case {
    const char* reference;
    bool build_only;
    std::string expected;  // a session id, or the error text
  } cases[] = {
      {"latest", false, f},
      {"latest~0", false, f},
      {"latest~+1", false, e},
      {"latest~5", false, a},
      {"latest~6", false, "only 6 recorded build run(s); \"latest~6\" does not exist"},
      {"latest~18446744073709551615", false,
       "only 6 recorded build run(s); \"latest~18446744073709551615\" does not exist"},
      {"latest", true, e},
      {"latest~1", true, c},
      {"latest~2", true, a},
      {"latest~3", true, "only 3 recorded build run(s); \"latest~3\" does not exist"},
      {"latest~", false, "invalid run reference \"latest~\""},
      {"latest~-1", false, "invalid run reference \"latest~-1\""},
      {"latest~x", false, "invalid run reference \"latest~x\""},
      {"latest~+", false, "invalid run reference \"latest~+\""},
      {"latest~18446744073709551616", false, "invalid run reference \"latest~18446744073709551616\""},
      {"latestx", false, "invalid run reference \"latestx\""},
      {"LATEST", false, "no run matches \"LATEST\""},
      {"qqb2", true, b},  // by id even when not counted as a build run
      {"d4", false, d},
      {"01jaaa", false, "\"01jaaa\" is ambiguous (6 runs match)"},
      {"", false, "\"\" is ambiguous (6 runs match)"},
      {"zz\"", false, "no run matches \"zz\\\"\""},
  };
  for (const auto& c : cases) {
    auto got = store::resolve_run_reference(s, c.reference, c.build_only);
    // On failure the error message is compared, so the wording in the table is pinned; each
    // mismatch reports the reference and the build-only flag.
    EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.reference << (c.build_only ? " (build only)" : "");
  }
}

TEST_F(StoreTest, LatestWithNothingRecorded) {
  const std::string none =
      "no recorded build runs for this workspace yet; run a build through `zelko` or Zelkorin's `cargo` first";
  const auto s = open("/nonexistent/ws");
  // With nothing recorded, or no build run in build-only mode, a latest reference gives this hint
  // instead of a count.
  EXPECT_EQ(store::resolve_run_reference(s, "latest", false).error().message, none);
  seed(s, sid("A1"), boost::json::object{});
  EXPECT_EQ(store::resolve_run_reference(s, "latest~1", true).error().message, none);
  // Matching by id ignores build_only, so "" still finds the one seeded session.
  EXPECT_EQ(*store::resolve_run_reference(s, "", true), sid("A1"));  // the only session
}

TEST_F(StoreTest, PruneKeepsNewestRunsAndEventsOfUnanalysedSessions) {
  const auto s = open("/nonexistent/ws");
  // Oldest first; rank 6 .. 1.
  std::vector<std::string> ids;
  // Six sessions S1 to S6, each with events; all except ids[3] have a run summary.
  for (int i = 1; i <= 6; ++i) ids.push_back(sid("S" + std::to_string(i)));
  for (std::size_t i = 0; i < ids.size(); ++i) seed(s, ids[i], build_run(), i != 3, true);
  // ORPHAN has events and a summary but no session record. Pruning walks session records, so
  // ORPHAN is never considered.
  fs::create_directories(store::events_dir(s, "ORPHAN"));
  ASSERT_TRUE(util::write_json(store::run_summary_path(s, "ORPHAN"), boost::json::object{}));

  // The newest 4 sessions are kept and the rest are removed with their summaries and events. Among
  // the kept, events survive only for the newest 1 and for sessions without a summary.
  store::prune_runs(s, 4, 1);
  const std::vector<std::string> kept = {ids[2], ids[3], ids[4], ids[5]};
  EXPECT_EQ(store::list_session_ids(s), kept);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(fs::exists(store::run_summary_path(s, ids[i])));
    EXPECT_FALSE(fs::exists(store::events_dir(s, ids[i])));
  }
  EXPECT_FALSE(fs::exists(store::events_dir(s, ids[2])));  // analysed, older than the newest 1
  EXPECT_TRUE(fs::exists(store::events_dir(s, ids[3])));   // not analysed yet
  EXPECT_FALSE(fs::exists(store::events_dir(s, ids[4])));
  EXPECT_TRUE(fs::exists(store::events_dir(s, ids[5])));  // the newest
  EXPECT_TRUE(fs::exists(store::run_summary_path(s, ids[2])));
  EXPECT_TRUE(fs::exists(store::events_dir(s, "ORPHAN")));  // no session record: never pruned
  EXPECT_TRUE(fs::exists(store::run_summary_path(s, "ORPHAN")));

  // Names that would make `events/<id>` the events directory or the store itself.
  for (const char* name : {".json", "..json", "...json"}) std::ofstream(s.dir / "sessions" / name) << "{}";
  // Even limits of 0 keep the newest session and its events. "...json", whose id would make
  // events/<id> the store directory itself, is still there afterwards, and none of these three
  // names is ever listed.
  store::prune_runs(s, 0, 0);  // at least one of each stays
  EXPECT_TRUE(fs::exists(s.dir / "sessions" / "...json"));
  EXPECT_EQ(store::list_session_ids(s), std::vector<std::string>{ids[5]});
  EXPECT_TRUE(fs::exists(store::events_dir(s, ids[5])));
}

TEST_F(StoreTest, PruneSurvivesFilesVanishingAndOtherPruners) {
  const auto s = open("/nonexistent/ws");
  std::vector<std::string> ids;
  // Sixty sessions, each with a summary and events.
  for (int i = 100; i < 160; ++i) {
    ids.push_back(sid("P" + std::to_string(i)));
    seed(s, ids.back(), build_run(), true, true);
  }
  // A session "record" that is a non-empty directory cannot be removed as a file.
  fs::create_directories(store::session_record_path(s, sid("P000")) / "inner");
  std::vector<std::thread> pruners;
  // Four prunes run at once while another thread deletes the whole events directory, so each prune
  // meets files that vanish under it.
  for (int t = 0; t < 4; ++t) pruners.emplace_back([&] { store::prune_runs(s, 5, 2); });
  pruners.emplace_back([&] {
    std::error_code ec;
    fs::remove_all(s.dir / "events", ec);
  });
  for (auto& t : pruners) t.join();
  // A last prune after the joins must leave the same result as a single prune.
  store::prune_runs(s, 5, 2);
  auto left = store::list_session_ids(s);
  // P000 sorts oldest and is due for removal, but a non-empty directory cannot be removed as a
  // file, so it stays. That failure does not stop the other deletions, which leave the newest
  // five.
  EXPECT_EQ(left.front(), sid("P000"));
  left.erase(left.begin());
  EXPECT_EQ(left, std::vector<std::string>(ids.end() - 5, ids.end()));
}

TEST_F(StoreTest, ListWorkspacesWithReadableRecordsSorted) {
  // No workspaces directory yet gives an empty list.
  EXPECT_TRUE(store::list_workspaces(layout_).empty());
  const fs::path ws = home_.path() / "workspaces";
  // Only workspace.json files that are objects with a string root are listed. A created_at of the
  // wrong type does not exclude aaaa, and _none (no record) and the stray file are skipped.
  ASSERT_TRUE(util::write_json(ws / "bbbb/workspace.json", boost::json::object{{"root", "/b"}}));
  ASSERT_TRUE(util::write_json(ws / "aaaa/workspace.json", boost::json::object{{"root", "/a"}, {"created_at", 1}}));
  ASSERT_TRUE(util::write_json(ws / "cccc/workspace.json", boost::json::object{{"root", 7}}));
  ASSERT_TRUE(util::write_json(ws / "dddd/workspace.json", boost::json::array{}));
  fs::create_directories(ws / "_none/sessions");
  std::ofstream(ws / "stray") << "x";
  EXPECT_EQ(store::list_workspaces(layout_), (std::vector<store::WorkspaceEntry>{{"aaaa", "/a"}, {"bbbb", "/b"}}));

  std::vector<store::WorkspaceEntry> entries = {{"x", "/a/b/c"}, {"x", "/a/b"}, {"w", "/z"}, {"x", "/a-b"}};
  // Entries sort by id first, so w comes first although its root is last. Roots with the same id
  // then sort component by component.
  store::sort_workspace_entries(entries);
  // Component by component, "/a/b" sorts before "/a-b" although "-" < "/" in bytes.
  EXPECT_EQ(entries, (std::vector<store::WorkspaceEntry>{{"w", "/z"}, {"x", "/a/b"}, {"x", "/a/b/c"}, {"x", "/a-b"}}));
}

}  // namespace
