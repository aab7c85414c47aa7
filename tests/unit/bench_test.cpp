// The benchmark's pieces that decide what is deleted, edited, restored and
// counted: the owned build directory, the synthetic edit and its recovery,
// the validity of an iteration, the experiment's settings.

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bench/bench.hpp"
#include "bench/iteration.hpp"
#include "bench/owned_dir.hpp"
#include "bench/record.hpp"
#include "bench/scenario.hpp"
#include "bench/synthetic_edit.hpp"
#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Returns the file's bytes, or the literal text "<unreadable>" when read_file fails, so a missing
// file makes a comparison fail with a readable value instead of stopping the test on an empty
// optional.
std::string slurp(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : "<unreadable>";
}

// Creates the parent directories first, so one call can write a deep path such as
// debug/deps/libx.rlib. Binary mode keeps line breaks exactly as given, which the byte-for-byte
// comparisons on edited sources depend on.
void spit(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lists one directory level by entry name. The error-code overloads mean a missing or unreadable
// directory ends the loop and yields an empty list instead of throwing. Names are sorted so
// comparisons with expected vectors don't depend on the filesystem's iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BenchScenarios, ListAndScheduleFollowTheCacheState) {
  EXPECT_EQ(bench::scenario_list_text(),
            "clean       cold  cargo build            full build from an empty build directory\n"
            "no-change   warm  cargo build            rebuild with nothing changed (build-system overhead)\n"
            "small-edit  warm  cargo build            rebuild after a one-line edit to a workspace source file\n"
            "test-build  cold  cargo test --no-run    build all test targets from an empty build directory\n"
            "release     cold  cargo build --release  optimized build from an empty build directory\n");
  // Scenario lookup is case-sensitive: "No-Change" finds nothing, while "no-change" is found
  // below.
  EXPECT_EQ(bench::find_scenario("No-Change"), nullptr);
  using S = bench::Schedule;
  // A warm scenario starts with one prime run, then its warmups, then its measured runs. No-change
  // with 1 warmup and 3 measured gives prime 1, warmup 1, measured 1 to 3. Small-edit with 0
  // warmups still primes. Release is cold, so 2 warmups and 1 measured give no prime at all.
  EXPECT_EQ(bench::build_schedule(*bench::find_scenario("no-change"), 1, 3),
            (S{{"prime", 1}, {"warmup", 1}, {"measured", 1}, {"measured", 2}, {"measured", 3}}));
  EXPECT_EQ(bench::build_schedule(*bench::find_scenario("small-edit"), 0, 2),
            (S{{"prime", 1}, {"measured", 1}, {"measured", 2}}));
  EXPECT_EQ(bench::build_schedule(*bench::find_scenario("release"), 2, 1),
            (S{{"warmup", 1}, {"warmup", 2}, {"measured", 1}}));
  S empty;
  // A count of zero adds no entries, so a phase with no runs leaves no trace in the schedule.
  bench::push_phase_runs(empty, "warmup", 1, 0);
  EXPECT_TRUE(empty.empty());
  // The build directory is <base>/zelko-bench/<scenario>-<label>, so each scenario and label pair
  // gets its own directory.
  EXPECT_EQ(bench::benchmark_build_dir("/t", "clean", "candidate-x"), fs::path("/t/zelko-bench/clean-candidate-x"));
}

TEST(OwnedBuildDir, EmptiesOnlyWhatCarriesTheMarker) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "zelko-bench/no-change-default";

  // Missing: created with the 59-byte marker.
  ASSERT_TRUE(bench::prepare_owned_build_dir(dir)) << "create";
  EXPECT_EQ(slurp(dir / ".zelko-owned").size(), 59u);
  EXPECT_EQ(slurp(dir / ".zelko-owned").back(), '\n');
  // Owned, with build output: emptied down to the marker.
  spit(dir / "debug/deps/libx.rlib", "x");
  ASSERT_TRUE(bench::prepare_owned_build_dir(dir)) << "empty";
  EXPECT_EQ(names_in(dir), std::vector<std::string>{".zelko-owned"});

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  // Every place here must be refused and left as found. The link case points at the owned
  // directory prepared above, so following the link would empty a directory that does carry the
  // marker. The check at the end confirms that its marker survives.
  const Case cases[] = {
      {"plain directory", [](const fs::path& p) { spit(p / "keep.txt", "mine"); }, "lacks the .zelko-owned marker"},
      {"marker is a directory",
       [](const fs::path& p) {
         fs::create_directories(p / ".zelko-owned");
         spit(p / "keep.txt", "mine");
       },
       "lacks the .zelko-owned marker"},
      {"a file", [](const fs::path& p) { spit(p, "mine"); }, "is not a directory Zelkorin created"},
      {"a link to an owned directory",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_directory_symlink(dir, p);
       },
       "is not a directory Zelkorin created"},
  };
  for (const auto& c : cases) {
    fs::path place = tmp.path() / "places" / c.name;
    c.make(place);
    // Takes a snapshot only for a real directory. The file case has nothing to list, and listing
    // through the link would read the owned directory behind it, which is not the place under
    // test.
    auto before = fs::is_directory(place) && !fs::is_symlink(place) ? names_in(place) : std::vector<std::string>{};
    auto result = bench::prepare_owned_build_dir(place);
    ASSERT_FALSE(result) << c.name;
    // Only the distinctive part of each message is matched, so the message may also carry the path
    // and other wording around it.
    EXPECT_NE(result.error().message.find(c.message), std::string::npos) << c.name << ": " << result.error().message;
    if (fs::is_directory(place) && !fs::is_symlink(place)) {
      EXPECT_EQ(names_in(place), before) << c.name;
    }
  }
  // The owned directory behind the link kept its marker.
  EXPECT_TRUE(fs::is_regular_file(dir / ".zelko-owned"));
}

TEST(SyntheticEdit, ShapesOfAFileAgainstItsOriginal) {
  // The original has no final line break, so an edit must add one before its marker line.
  const std::string original = "fn f() {}";  // no final line break
  struct Case {
    std::string content;
    bench::EditShape shape;
  };
  using E = bench::EditShape;
  // Original means the content equals the original byte for byte. Edited means the original, then
  // a line break, then zero or more whole marker lines, where the last may be cut short as a
  // prefix of a marker line. Changed means anything else. "\n// zelko" is a prefix of the marker,
  // so it counts as Edited. "3x" leaves the marker's number, so it counts as Changed. Text added
  // after a whole marker line, or a different or shortened base, also counts as Changed.
  const Case cases[] = {
      {original, E::Original},
      {original + "\n", E::Edited},
      {original + "\n// zelko-benchmark-edit 3\n", E::Edited},
      {original + "\n// zelko-benchmark-edit 1\n// zelko-benchmark-edit 2\n", E::Edited},
      {original + "\n// zelko-bench", E::Edited},              // cut short while written
      {original + "\n// zelko-benchmark-edit 12", E::Edited},  // number written, line break not yet
      {original + "\n// zelko-benchmark-edit 3\n// mine\n", E::Changed},
      {original + "\n// zelko-benchmark-edit 3x", E::Changed},
      {original + "\n// zelko", E::Edited},
      {original + "\n// yours", E::Changed},
      {"fn g() {}\n// zelko-benchmark-edit 1\n", E::Changed},
      {"fn f()", E::Changed},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::edit_shape(c.content, original), c.shape) << c.content;
  // An empty content against an empty original is Original.
  EXPECT_EQ(bench::edit_shape("", ""), E::Original);
  // A marker line after an empty original is Edited, so the rule does not need a non-empty
  // original.
  EXPECT_EQ(bench::edit_shape("\n// zelko-benchmark-edit 1\n", ""), E::Edited);
}

// Shared setting for the edit tests. Root and store sit under the canonical temporary path, so the
// paths written into the journal compare equal to the ones built here. The restore directory comes
// from the store. Messages the edit passes to its failure callback are collected in failures
// instead of being printed.
struct EditWorld {
  TempDir tmp;
  fs::path root = util::canonical_or_given(tmp.path()) / "ws";
  store::WorkspaceStore store{"0123456789abcdef", util::canonical_or_given(tmp.path()) / "store", root};
  fs::path source = root / "src/lib.rs";
  fs::path restore = bench::restore_dir(store);
  std::vector<std::string> failures;
  // The lambda captures this, so an EditWorld must not be copied or moved after construction: the
  // copy's callback would still append to the original object's failures.
  std::function<void(std::string_view)> print_failure = [this](std::string_view text) { failures.emplace_back(text); };
};

TEST(SyntheticEdit, EditsTwiceAndRestoresByteForByte) {
  EditWorld w;
  spit(w.source, "pub fn f() {}");
  {
    // begin writes the backup ID.orig and the journal ID.json before it touches the source. The
    // journal names the edited file, the backup and a 64-character sha256 field.
    auto edit = bench::SyntheticEdit::begin(w.source, w.restore, "ID", w.print_failure);
    ASSERT_TRUE(edit) << edit.error().message;
    EXPECT_EQ(names_in(w.restore), (std::vector<std::string>{"ID.json", "ID.orig"}));
    auto journal = util::read_json_file(w.restore / "ID.json");
    ASSERT_TRUE(journal);
    EXPECT_EQ(util::json_str_field(*journal, "file"), w.source.string());
    EXPECT_EQ(util::json_str_field(*journal, "backup"), (w.restore / "ID.orig").string());
    EXPECT_EQ(util::json_str_field(*journal, "sha256").size(), 64u);
    EXPECT_EQ(slurp(w.source), "pub fn f() {}") << "begin leaves the file alone";
    // A second apply replaces the first marker instead of stacking a second line. After apply(1)
    // and apply(2), only "edit 2" follows the original, plus the line break the original lacked.
    ASSERT_TRUE(edit->apply(1));
    ASSERT_TRUE(edit->apply(2));
    EXPECT_EQ(slurp(w.source), "pub fn f() {}\n// zelko-benchmark-edit 2\n");
    // restore writes the original bytes back and deletes both the backup and the journal, so the
    // restore directory ends up empty.
    ASSERT_TRUE(edit->restore());
    EXPECT_EQ(slurp(w.source), "pub fn f() {}");
    EXPECT_EQ(names_in(w.restore), std::vector<std::string>{});
  }
  // A successful restore sends nothing to the failure callback, neither during the run nor when
  // the edit is destroyed at the end of the block.
  EXPECT_TRUE(w.failures.empty());
}

TEST(SyntheticEdit, ALineOfTheUsersIsNeverOverwritten) {
  EditWorld w;
  spit(w.source, "pub fn f() {}\n");
  const std::string users = "pub fn f() {}\n// zelko-benchmark-edit 1\nfn mine() {}\n";
  {
    auto edit = bench::SyntheticEdit::begin(w.source, w.restore, "ID", w.print_failure);
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit->apply(1));
    // The user's own line after the marker makes the file's shape Changed against the backup.
    spit(w.source, users);
    // apply refuses instead of rewriting the marker, because rewriting would drop the text that
    // follows it.
    EXPECT_FALSE(edit->apply(2)) << "an edit would cut the user's line";
    auto restored = edit->restore();
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().message.find("was changed during the benchmark"), std::string::npos);
    EXPECT_EQ(slurp(w.source), users);
  }
  // The release tried once more and said where the original is.
  ASSERT_EQ(w.failures.size(), 1u);
  EXPECT_NE(w.failures[0].find("SOURCE FILE NOT RESTORED"), std::string::npos);
  EXPECT_NE(w.failures[0].find((w.restore / "ID.orig").string()), std::string::npos);
  EXPECT_EQ(slurp(w.source), users);
  EXPECT_EQ(slurp(w.restore / "ID.orig"), "pub fn f() {}\n");
  // The next benchmark refuses and leaves both as they are.
  auto recovered = bench::recover_interrupted_edit(w.store);
  // The leftover journal and backup are kept, and the user's file is not overwritten, because its
  // shape is still Changed.
  ASSERT_FALSE(recovered);
  EXPECT_NE(recovered.error().message.find("NOT restored automatically"), std::string::npos);
  EXPECT_EQ(slurp(w.source), users);
  EXPECT_EQ(names_in(w.restore), (std::vector<std::string>{"ID.json", "ID.orig"}));
}

TEST(SyntheticEdit, ReleaseWithoutRestoreRestores) {
  EditWorld w;
  spit(w.source, "pub fn f() {}\n");
  {
    auto edit = bench::SyntheticEdit::begin(w.source, w.restore, "ID", w.print_failure);
    ASSERT_TRUE(edit);
    // The block ends without a call to restore, so only destroying the edit can bring the file
    // back.
    ASSERT_TRUE(edit->apply(7));
  }
  // Destroying an applied edit without restore still restores the file and clears the restore
  // directory, and reports no failure.
  EXPECT_EQ(slurp(w.source), "pub fn f() {}\n");
  EXPECT_TRUE(names_in(w.restore).empty());
  EXPECT_TRUE(w.failures.empty());
}

// The backup and journal a killed benchmark left, and its file as `content`.
void leave_journal(EditWorld& w, const std::string& id, const std::string& original, const std::string& content) {
  // Writes the same three things begin and apply would leave: the backup, a journal naming the
  // source and the backup, and the source as it stood when the run was killed.
  spit(w.restore / (id + ".orig"), original);
  spit(w.restore / (id + ".json"), util::json_pretty(json::object{{"file", w.source.string()},
                                                                  {"backup", (w.restore / (id + ".orig")).string()},
                                                                  {"sha256", std::string(64, '0')}}));
  spit(w.source, content);
}

TEST(EditRecovery, RestoresEditsLeftBehindAndRefusesChangedFiles) {
  const std::string original = "pub fn f() {}";
  struct Case {
    const char* name;
    std::string content;
    bool restored;  // reported as restored
    const char* error;
  };
  // An unedited file is left as is and counts as success, but is not reported as restored. Every
  // Edited shape is rewritten to the original and reported: a whole marker, a bare line break or a
  // marker cut short. A Changed file is refused, and both the journal and the backup stay.
  const Case cases[] = {
      {"never edited", original, false, nullptr},
      {"edit 3", original + "\n// zelko-benchmark-edit 3\n", true, nullptr},
      {"line break only", original + "\n", true, nullptr},
      {"edit cut short", original + "\n// zelko-benchm", true, nullptr},
      {"user's line after the edit", original + "\n// zelko-benchmark-edit 3\nfn mine() {}\n", false,
       "NOT restored automatically"},
  };
  for (const auto& c : cases) {
    EditWorld w;
    leave_journal(w, "ID", original, c.content);
    auto recovered = bench::recover_interrupted_edit(w.store);
    if (c.error) {
      ASSERT_FALSE(recovered) << c.name;
      EXPECT_NE(recovered.error().message.find(c.error), std::string::npos) << c.name;
      EXPECT_EQ(slurp(w.source), c.content) << c.name;
      EXPECT_EQ(names_in(w.restore), (std::vector<std::string>{"ID.json", "ID.orig"})) << c.name;
      continue;
    }
    ASSERT_TRUE(recovered) << c.name << ": " << recovered.error().message;
    // The returned list holds only the files recovery actually rewrote, so the unedited case
    // expects an empty list even though its journal was cleared.
    EXPECT_EQ(*recovered, c.restored ? std::vector<std::string>{w.source.string()} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(slurp(w.source), original) << c.name;
    EXPECT_TRUE(names_in(w.restore).empty()) << c.name;
  }
}

// A benchmark killed while it began its edit leaves a backup without a
// journal, or the temporary file of either; its file was never edited.
TEST(EditRecovery, ClearsWhatABenchmarkKilledBeforeItsEditLeft) {
  const std::string original = "pub fn f() {}\n";
  EditWorld w;
  // A has a complete journal and an edited file, so it is restored. B's backup has no journal, and
  // the two temporary files belong to a begin that never finished, so all three are removed. The
  // .lock file is left in place.
  leave_journal(w, "A", original, original + "// zelko-benchmark-edit 2\n");
  spit(w.restore / "B.orig", original);
  spit(w.restore / ".C.orig.4242.tmp", "pub fn");
  spit(w.restore / ".B.json.4242.0123456789abcdef.tmp", "{\"file\":");
  spit(w.restore / ".lock", "");
  auto recovered = bench::recover_interrupted_edit(w.store);
  ASSERT_TRUE(recovered) << recovered.error().message;
  // Only A's source appears, because only A had an edit to undo.
  EXPECT_EQ(*recovered, std::vector<std::string>{w.source.string()});
  EXPECT_EQ(slurp(w.source), original);
  EXPECT_EQ(names_in(w.restore), std::vector<std::string>{".lock"});
}

// Each journal names a target recovery must not act on: a backup that is the source itself, a file
// outside the workspace, a file without the .rs extension, a backup belonging to another journal's
// id, or a relative path. Each is refused as unreadable, and no file is changed or deleted.
TEST(EditRecovery, AHandDamagedJournalDeletesNothing) {
  EditWorld w;
  const fs::path outside = w.tmp.path() / "elsewhere.rs";
  spit(outside, "fn theirs() {}\n");
  spit(w.source, "pub fn f() {}\n");
  spit(w.root / "notes.txt", "notes\n");
  struct Case {
    const char* name;
    json::object journal;
  };
  const Case cases[] = {
      {"backup naming the source", {{"file", w.source.string()}, {"backup", w.source.string()}}},
      {"file outside the workspace", {{"file", outside.string()}, {"backup", (w.restore / "J.orig").string()}}},
      {"file that is no Rust source",
       {{"file", (w.root / "notes.txt").string()}, {"backup", (w.restore / "J.orig").string()}}},
      {"backup of another journal", {{"file", w.source.string()}, {"backup", (w.restore / "K.orig").string()}}},
      {"relative file", {{"file", "src/lib.rs"}, {"backup", (w.restore / "J.orig").string()}}},
  };
  for (const auto& c : cases) {
    // The restore directory is rebuilt for each case, so nothing left by one case can influence
    // the next.
    fs::remove_all(w.restore);
    spit(w.restore / "J.orig", "old content\n");
    spit(w.restore / "K.orig", "other\n");
    spit(w.restore / "J.json", util::json_pretty(c.journal));
    auto recovered = bench::recover_interrupted_edit(w.store);
    ASSERT_FALSE(recovered) << c.name;
    EXPECT_NE(recovered.error().message.find("is unreadable; inspect it manually"), std::string::npos) << c.name;
    EXPECT_EQ(slurp(w.source), "pub fn f() {}\n") << c.name;
    EXPECT_EQ(slurp(outside), "fn theirs() {}\n") << c.name;
    EXPECT_EQ(slurp(w.root / "notes.txt"), "notes\n") << c.name;
    EXPECT_EQ(names_in(w.restore), (std::vector<std::string>{"J.json", "J.orig", "K.orig"})) << c.name;
  }
  spit(w.restore / "J.json", "{ not json");
  // A journal that is not valid JSON also makes recovery fail.
  EXPECT_FALSE(bench::recover_interrupted_edit(w.store));
}

TEST(EditTarget, ChoosesTheLibraryThenTheBinaryAndRefusesOutsiders) {
  TempDir tmp;
  fs::path root = util::canonical_or_given(tmp.path()) / "ws";
  spit(root / "app/src/main.rs", "fn main() {}\n");
  spit(root / "core/src/lib.rs", "pub fn f() {}\n");
  spit(root / "core/src/UPPER.RS", "pub fn f() {}\n");
  spit(tmp.path() / "outside.rs", "fn g() {}\n");
  // Builds a target in the shape cargo metadata reports: a kind array with one entry and a source
  // path.
  auto target = [](const char* kind, const fs::path& src) {
    return json::object{{"kind", json::array{kind}}, {"src_path", src.string()}};
  };
  json::object metadata{
      {"workspace_members", json::array{"app-id", "core-id"}},
      {"packages",
       json::array{
           json::object{{"id", "app-id"}, {"targets", json::array{target("bin", root / "app/src/main.rs")}}},
           json::object{{"id", "core-id"}, {"targets", json::array{target("lib", root / "core/src/lib.rs")}}}}}};
  auto options = bench::default_benchmark_options("small-edit");
  // Without --edit and without default members, a library target is chosen before a binary,
  // whatever order the packages are listed in.
  auto chosen = bench::edit_target_file(options, metadata, root, root);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(*chosen, root / "core/src/lib.rs") << "a library before any binary";
  // Once default members are given, only their packages are searched, so the app's binary wins.
  // Members that match no package leave nothing to choose.
  metadata["workspace_default_members"] = json::array{"app-id"};
  chosen = bench::edit_target_file(options, metadata, root, root);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, root / "app/src/main.rs") << "the default members' binary";
  metadata["workspace_default_members"] = json::array{"none"};
  chosen = bench::edit_target_file(options, metadata, root, root);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "no library or binary target found to edit; pass --edit <file>");

  struct Case {
    fs::path edit;
    const char* message;
  };
  // An explicit --edit is checked in turn: it must stay inside the workspace, end in ".rs"
  // (UPPER.RS is refused), and exist.
  const Case cases[] = {
      {"../outside.rs", "is outside the workspace"},
      {"core/src/UPPER.RS", "is not a Rust source file"},
      {"core/src/missing.rs", "cannot edit"},
  };
  for (const auto& c : cases) {
    options.edit = c.edit;
    auto refused = bench::edit_target_file(options, metadata, root, root);
    ASSERT_FALSE(refused) << c.edit;
    EXPECT_NE(refused.error().message.find(c.message), std::string::npos) << refused.error().message;
  }
  options.edit = "src/main.rs";
  // The fourth argument is the current directory, which relative --edit paths resolve against:
  // "src/main.rs" from root/app gives app/src/main.rs.
  chosen = bench::edit_target_file(options, metadata, root, root / "app");
  ASSERT_TRUE(chosen) << "relative to the current directory";
  EXPECT_EQ(*chosen, root / "app/src/main.rs");
}

TEST(BenchIteration, InvalidReasonsInOrder) {
  using F = bench::IterationFacts;
  struct Case {
    F facts;
    std::optional<std::string> reason;
  };
  // The first matching reason wins, in this order: timeout, even with exit 0 and a report; a
  // non-zero exit, even when sources also changed; a signal; no exit code at all, reported as
  // signal 0; changed sources; then no report. Durations: 90 s prints "1m30.0s" and 2.5 s prints
  // "2.50s". 119.97 s rounds to tenths and carries into the minutes, giving "2m00.0s".
  const Case cases[] = {
      {{.timed_out = true, .timeout_ns = 90'000'000'000, .exit_code = 0, .analysed = true}, "timed out after 1m30.0s"},
      {{.timed_out = true, .timeout_ns = 2'500'000'000, .exit_code = 101}, "timed out after 2.50s"},
      {{.timed_out = true, .timeout_ns = 119'970'000'000, .exit_code = 0}, "timed out after 2m00.0s"},
      {{.exit_code = 0, .sources_changed = true, .analysed = true}, "source files changed during the measurement"},
      {{.exit_code = 101, .sources_changed = true, .analysed = true}, "cargo exited with status 101"},
      {{.signal = 9, .analysed = true}, "cargo was terminated by signal 9"},
      {{.analysed = true}, "cargo was terminated by signal 0"},
      {{.exit_code = 0, .analysed = false}, "the run could not be analysed"},
      {{.exit_code = 0, .analysed = true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::invalid_reason(c.facts), c.reason) << c.reason.value_or("valid");
}

TEST(BenchIteration, WatchdogMarksTheLimitOrEndsWithTheSession) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // Called directly with a 1 ms limit while done is false, watchdog returns only after the limit
  // and sets timed_out.
  bench::watchdog(done, timed_out, 1'000'000);
  EXPECT_TRUE(timed_out->load());

  timed_out->store(false);
  // In a thread with an hour's limit, setting done makes watchdog return early without marking a
  // timeout. The join would otherwise block for the whole hour. The shared pointers keep both
  // flags alive for the thread and the test.
  std::thread guard(bench::watchdog, done, timed_out, 3'600'000'000'000);
  done->store(true);
  guard.join();
  EXPECT_FALSE(timed_out->load());
}

TEST(BenchIteration, SessionOutcomeBecomesTheSample) {
  TempDir tmp;
  fs::path root = tmp.path();
  spit(root / "src/lib.rs", "pub fn f() {}\n");
  bench::IterationArgs args;
  args.cargo_args = {"build"};
  args.scenario = bench::iteration_scenario(bench::default_benchmark_options("clean"), "cold", "B", "measured", 2);
  args.workspace_root = root;
  // Paths under these exclusions may change during a run without invalidating it, which the target
  // and lock-file cases rely on.
  args.exclusions = {root / "target", root / "Cargo.lock"};
  args.build_dir = root / "target/zelko-bench/clean-default";
  struct Case {
    const char* name;
    std::string touch;  // written while "Cargo" runs
    bool with_report;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"untouched", "", true, std::nullopt},
      {"source touched", "src/new.rs", true, "source files changed during the measurement"},
      {"target touched", "target/debug/out", true, std::nullopt},
      {"lock file touched", "Cargo.lock", true, std::nullopt},
      {"no report", "", false, "the run could not be analysed"},
  };
  for (const auto& c : cases) {
    bench::SessionCall seen;
    // Replaces the real build session. It records the call it was given and writes into the
    // workspace while the session is in progress, so the change falls inside the measured window.
    auto runner = [&](const bench::SessionCall& call) -> util::Result<bench::SessionResult> {
      seen = call;
      if (!std::string(c.touch).empty()) spit(root / c.touch, c.name);
      bench::SessionResult result;
      result.session_id = "S";
      result.exit_code = 0;
      // Each report has a wall_time_ns of 5, which must come through to the sample. Without a
      // report the run cannot be analysed.
      if (c.with_report) result.report = json::object{{"run", {{"id", "S"}}}, {"metrics", {{"wall_time_ns", 5}}}};
      return result;
    };
    auto result = bench::measure_iteration(args, runner);
    ASSERT_TRUE(result) << c.name;
    // The session writes its artifacts under the build directory and is asked to analyse at once,
    // so every iteration yields its report immediately.
    EXPECT_EQ(seen.artifacts_dir, args.build_dir / ".zelko-artifacts");
    EXPECT_TRUE(seen.analyze_now);
    EXPECT_EQ(seen.scenario.at("phase"), "measured");
    const auto sample = store::serialize(result->sample);
    EXPECT_EQ(sample.at("valid").as_bool(), !c.reason.has_value()) << c.name;
    EXPECT_EQ(sample.at("invalid_reason"), c.reason ? json::value(*c.reason) : json::value(nullptr)) << c.name;
    EXPECT_EQ(sample.at("iteration"), 2);
    // With no report, the wall time is null and there is no run record, and the sample is marked
    // invalid.
    EXPECT_EQ(sample.at("wall_time_ns"), c.with_report ? json::value(5) : json::value(nullptr)) << c.name;
    EXPECT_EQ(result->run_record.has_value(), c.with_report);
  }
}

TEST(BenchRecord, PiecesCopyWhatTheyFind) {
  auto options = bench::default_benchmark_options("no-change");
  // The token overlay's value is replaced as a whole. The proxy URL keeps its scheme, host and
  // port, and loses only its user and password.
  options.overlays = {"a=1", "registries.x.token=\"t0k\"", "http.proxy=\"http://u:pw@h:1\""};
  options.label = "candidate-x";
  EXPECT_EQ(util::json_compact(bench::iteration_scenario(options, "warm", "B", "warmup", 1)),
            R"({"name":"no-change","cache_state":"warm","phase":"warmup","iteration":1,"benchmark":"B",)"
            R"("label":"candidate-x","overlays":["a=1","registries.x.token=<redacted>",)"
            R"("http.proxy=\"http://<redacted>@h:1\""]})");
  // Takes the run id and the rustc version from the run record and writes machine_class as null
  // when the record has none.
  EXPECT_EQ(util::json_compact(store::serialize(
                bench::excluded_run_entry(json::object{{"id", "R"}, {"environment", {{"rustc_version", "1.2"}}}}))),
            R"({"run_id":"R","rustc_version":"1.2","machine_class":null})");
  std::vector<store::BenchmarkSample> samples;
  // Only measured samples that are not valid count as discarded. The invalid warmup is not
  // counted. A valid field holding the string "true" counts as discarded, so the total is 2.
  for (const json::value sample :
       {json::object{{"phase", "warmup"}, {"valid", false}}, json::object{{"phase", "measured"}, {"valid", true}},
        json::object{{"phase", "measured"}, {"valid", false}}, json::object{{"phase", "measured"}, {"valid", "true"}}})
    samples.push_back(store::parse_benchmark_sample(sample));
  EXPECT_EQ(bench::count_discarded_samples(samples), 2u);
}

TEST(ExperimentSettings, ProfileValuesLinkerAndEffects) {
  struct Case {
    const char* key;
    const char* value;
    const char* setting;
  };
  // Integers, including negative ones, and the booleans are written bare. Every other value
  // becomes a quoted TOML string, including the empty one, "+" and a number too large to be read
  // as an integer here.
  const Case cases[] = {
      {"debug", "line-tables-only", R"(profile.dev.debug="line-tables-only")"},
      {"debug", "1", "profile.dev.debug=1"},
      {"debug", "-1", "profile.dev.debug=-1"},
      {"opt-level", "3", "profile.dev.opt-level=3"},
      {"opt-level", "s", R"(profile.dev.opt-level="s")"},
      {"lto", "true", "profile.dev.lto=true"},
      {"lto", "thin", R"(profile.dev.lto="thin")"},
      {"lto", "", R"(profile.dev.lto="")"},
      {"lto", "+", R"(profile.dev.lto="+")"},
      {"debug", "99999999999999999999", R"(profile.dev.debug="99999999999999999999")"},
      {"codegen-units", "1", "profile.dev.codegen-units=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::profile_setting("dev", c.key, c.value), c.setting);
  // The linker goes through the target triple's rustflags, as a -C link-arg passing -fuse-ld with
  // the linker name.
  EXPECT_EQ(bench::linker_setting("x86_64-pc-windows-msvc", "lld"),
            R"(target.x86_64-pc-windows-msvc.rustflags=["-C","link-arg=-fuse-ld=lld"])");

  struct Effect {
    const char* setting;
    const char* starts;
  };
  // The effect text depends on the setting's key: codegen units, optimization level, LTO, debug
  // info and split debuginfo, the linker and incremental compilation each have their own text. The
  // debug-assertions setting and build.jobs fall back to "not characterised".
  const Effect effects[] = {
      {"profile.dev.codegen-units=1", "more codegen units"},
      {"profile.release.opt-level=3", "lower optimization"},
      {"profile.release.lto=true", "less link-time optimization"},
      {"profile.dev.debug=1", "no effect on generated code"},
      {"profile.dev.split-debuginfo=\"packed\"", "no effect on generated code"},
      {"profile.dev.debug-assertions=false", "runtime effect of this setting is not characterised"},
      {R"(target.x.rustflags=["-C","link-arg=-fuse-ld=lld"])", "a different linker"},
      {"cargo-incremental", "incremental compilation"},
      {"build.jobs=2", "runtime effect of this setting is not characterised"},
  };
  for (const auto& e : effects) EXPECT_TRUE(bench::setting_effect_text(e.setting).starts_with(e.starts)) << e.setting;
}

TEST(ExperimentSettings, VerdictByBuildVerificationAndNoise) {
  using F = bench::VerdictFacts;
  struct Case {
    F facts;
    const char* status;
    std::string reason;
  };
  const std::string noise_reason = "collect more samples with --reps";
  // A build failure comes first, with the failure's own text when one is given, and a failed
  // verification is invalid whatever the delta. Noise under 1.0% is reported as ±1.0%. A delta
  // equal to the noise, -1.0% against ±1.0%, is inconclusive, and so are empty facts. Beyond the
  // noise, the verified flag alone picks verified or measured-unverified, for speed-ups and
  // slowdowns alike.
  const Case cases[] = {
      {{.built = false, .verified = false, .delta_percent = -50.0}, "invalid", "the candidate settings did not build"},
      {{.built = false, .failure = "warmup run failed: source files changed during the measurement"},
       "invalid",
       "warmup run failed: source files changed during the measurement"},
      {{.verified = true, .verification_failed = true, .delta_percent = -50.0},
       "invalid",
       "the verification command failed with the candidate settings; the candidate is rejected regardless of build "
       "time"},
      {{.delta_percent = -1.0, .noise_percent = 0.4},
       "inconclusive",
       "the difference (-1.0%) is within run-to-run noise (+/-1.0%); " + noise_reason},
      {{.delta_percent = 3.0, .noise_percent = 4.5},
       "inconclusive",
       "the difference (+3.0%) is within run-to-run noise (+/-4.5%); " + noise_reason},
      {{}, "inconclusive", "the difference (+0.0%) is within run-to-run noise (+/-1.0%); " + noise_reason},
      {{.delta_percent = -40.0, .incomparable = true},
       "inconclusive",
       "baseline and candidate ran in incomparable environments"},
      {{.delta_percent = -12.3, .noise_percent = 2.0},
       "measured-unverified",
       "measured, but not functionally verified; rerun with --verify before adopting it"},
      {{.verified = true, .delta_percent = -12.3, .noise_percent = 2.0},
       "verified",
       "measured and functionally verified"},
      {{.delta_percent = 12.3, .noise_percent = 2.0},
       "measured-unverified",
       "measured, but not functionally verified; rerun with --verify before adopting it"},
  };
  for (const auto& c : cases) {
    auto [status, reason] = bench::experiment_verdict(c.facts);
    EXPECT_EQ(status, c.status) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
