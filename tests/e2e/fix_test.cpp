// `zelko fix` as the user runs it: previews of a stored run's
// recommendations, their diffs judged by `git apply`, and apply, rollback
// and every refusal, each through the real command.

#include <fstream>
#include <optional>
#include <ostream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cargo_fixture.hpp"
#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "sccache_fixture.hpp"
#include "session_fixture.hpp"
#include "tmux_pane.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/layout.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// The run that SetUp records. Refusal messages and previews without --run refer to it, even after
// the first test adds a run whose id sorts before it.
const std::string kRun = "20260101T000000000Z-AAAAAAAA";

// This is the only recommendation here with alternatives, so `--option` picks one of its two ids.
// Its `safe` remediation is the one apply accepts. The first test erases the alternatives to get
// the "lists no alternatives" refusal.
json::value cache_strategy_rec() {
  return {
      {"id", "rec:cache-strategy:incremental-vs-sccache"},
      {"rule", "cache_strategy_choice"},
      {"verification", "zelko experiment --env CARGO_INCREMENTAL=0 --scenario small-edit -- build"},
      {"compatibility", "disabling incremental compilation slows repeated edits"},
      {"remediation", "safe"},
      {"alternatives",
       json::array{{{"id", "keep-incremental"}, {"action", "keep incremental compilation"}},
                   {{"id", "disable-incremental"},
                    {"action", "set incremental = \"off\" for this workload so sccache can cache workspace crates"}}}}};
}

json::array all_recommendations() {
  return {cache_strategy_rec(),
          {{"id", "rec:dev-debuginfo:dependencies"},
           {"rule", "dev_dependency_debuginfo"},
           {"verification", "build again"},
           {"remediation", "review_required"}},
          {{"id", "rec:critical-path:app"}, {"rule", "critical_path_bottleneck"}, {"remediation", "none"}}};
}

std::string without_trailing_blanks(std::string_view line) {
  // Only trailing spaces are cut. For an empty or all-space line, find_last_not_of returns npos,
  // and npos + 1 wraps to 0, so the result is "".
  return std::string(line.substr(0, line.find_last_not_of(' ') + 1));
}

std::string read_bytes(const fs::path& path) {
  // Binary mode keeps CRLF bytes as written, so byte comparisons and digests see exactly what is
  // on disk.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A committed one-package workspace whose recorded runs carry hand-made
// recommendations, as the analysis stores them.
class FixCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = linked_sys_home();
    // A null home skips the whole test, so no test body needs to check h_.
    if (!h_) GTEST_SKIP() << "no rustup stable toolchain on this machine";
    write_files(h_->ws, {{"Cargo.toml", lib_manifest("demo")}, {"src/lib.rs", "pub fn f() {}\n"}});
    // The workspace is committed before any preview, so `git apply` in the patch test works
    // against a clean tree.
    commit_all(h_->ws);
    // Each test starts with kRun holding all three recommendations.
    record_run(kRun, all_recommendations());
  }

  store::WorkspaceStore store() const {
    // The store is reopened on each call from the home's layout, with the cache under home/cache.
    // Helpers always see what the command last wrote to disk.
    return store::open_workspace_store(util::layout_at(h_->home.path(), h_->home.path() / "cache"), h_->ws);
  }
  // Stores an instrumented session and a run summary holding only the run id, the workload and the
  // recommendations. The default workload local-dev is why config patches set
  // `incremental.local-dev`.
  void record_run(const std::string& id, json::array recommendations, const std::string& workload = "local-dev") {
    auto s = store();
    write_session(s, id, {}, 1'000'000'000, [](json::object& record) { record["instrumented"] = true; });
    json::value report = {
        {"run", {{"id", id}}}, {"policy", {{"workload", workload}}}, {"recommendations", std::move(recommendations)}};
    // ofstream does not create directories, so runs/ must exist before the summary is written.
    fs::create_directories(s.dir / "runs");
    std::ofstream(store::run_summary_path(s, id)) << util::json_compact(report);
  }
  fs::path config() const { return h_->ws / ".zelko/config.toml"; }
  // Remediation records are files named by remediation id under the store's remediations
  // directory.
  fs::path record_file(const std::string& id) const { return store().dir / "remediations" / (id + ".json"); }
  // A missing or unparsable record yields JSON null rather than an empty optional, so callers can
  // use .at() directly.
  json::value record(const std::string& id) const { return util::read_json_file(record_file(id)).value_or(nullptr); }

  // The previews of `fix --dry-run ... --format json`.
  json::array preview(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"fix", "--dry-run", "--format", "json"};
    // Extra arguments go after the fixed ones, e.g. {"--option", "disable-incremental"} or
    // {"--run", id, ...}.
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = h_->zelko(args);
    // A non-zero exit is recorded as a failure, but parsing still goes on so the test can report
    // more.
    EXPECT_EQ(result.code, 0) << result.err;
    auto parsed = util::parse_json(result.out);
    // Non-JSON or non-array output becomes an empty array, which then fails the callers' size
    // checks.
    return parsed && parsed->is_array() ? parsed->as_array() : json::array();
  }
  // Each call stores a fresh preview. The default extra picks the alternative that writes the
  // workspace config.
  std::string config_preview_id(std::vector<std::string> extra = {"--option", "disable-incremental"}) {
    for (const auto& record : preview(extra))
      if (util::json_str_field(record, "file") == ".zelko/config.toml") return util::json_str_field(record, "id");
    // An empty id plus a recorded failure lets callers stop with ASSERT on the id.
    ADD_FAILURE() << "no configuration patch";
    return "";
  }

  // Null only when SetUp skipped the test.
  std::unique_ptr<Home> h_;
};

// Every case must exit with 2, name its message on stderr and print nothing on stdout.
TEST_F(FixCommand, WrongCommandLinesAndUnknownIdsFailWithTheirMessage) {
  const std::string usage =
      "usage: zelko fix --dry-run [REC_ID] | --apply REMEDIATION_ID | --rollback REMEDIATION_ID   (for `cargo fix`, "
      "use `cargo fix` or `zelko upstream fix`)";
  fs::create_directories(store().dir / "remediations");
  // A truncated record: apply reports it as an unknown previewed remediation and rollback as an
  // unknown remediation, not as a parse error. The `../` form gets the same answer as the plain
  // id.
  std::ofstream(store().dir / "remediations/rem-damaged.json") << "{\"id\": \"rem-dam";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"fix"}, usage},
      {{"fix", "7"}, usage},
      {{"fix", "--dry-run", "--apply", "X"}, "unexpected argument \"--dry-run\"; see `zelko help`"},
      {{"fix", "--apply", "X", "--format", "json"}, "unexpected argument \"--format\"; see `zelko help`"},
      {{"fix", "--rollback", "X", "--patch"}, "unexpected argument \"--patch\"; see `zelko help`"},
      {{"fix", "--dry-run", "rec:does-not-exist"},
       "no recommendation with id `rec:does-not-exist` in run \"" + kRun + "\""},
      {{"fix", "--dry-run", "--option", "nope"},
       "recommendation \"rec:cache-strategy:incremental-vs-sccache\" has no alternative `nope` (available: "
       "keep-incremental, disable-incremental)"},
      {{"fix", "--apply", "rem-damaged"}, "no previewed remediation `rem-damaged`; run `zelko fix --dry-run` first"},
      {{"fix", "--apply", "../rem-damaged"},
       "no previewed remediation `../rem-damaged`; run `zelko fix --dry-run` first"},
      {{"fix", "--rollback", "rem-damaged"}, "no remediation `rem-damaged`"},
      {{"fix", "--dry-run", "--run", "20251231T000000000Z-DDDDDDDD"}, "the recommendation lists no alternatives"},
  };
  // A copy of the cache-strategy recommendation without alternatives, reachable only through --run
  // because its id sorts before kRun.
  json::value bare = cache_strategy_rec();
  bare.as_object().erase("alternatives");
  record_run("20251231T000000000Z-DDDDDDDD", {bare});
  for (const auto& [args, message] : cases) {
    // The last argument tells the cases apart in failure output.
    SCOPED_TRACE(args.back());
    auto result = h_->zelko(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // A failed preview stores nothing, not even the other recommendations'.
  std::size_t stored = 0;
  // Counts every record except the damaged one planted above. The bool adds 0 or 1 per entry.
  for (const auto& entry : fs::directory_iterator(store().dir / "remediations"))
    stored += entry.path().extension() == ".json" && entry.path().filename() != "rem-damaged.json";
  EXPECT_EQ(stored, 0u);
}

TEST_F(FixCommand, ThePatchOutputAppliesWithGitAndMatchesTheStoredPostimages) {
  auto patch = h_->zelko({"fix", "--dry-run", "--option", "disable-incremental", "--patch"});
  ASSERT_EQ(patch.code, 0) << patch.err;
  EXPECT_TRUE(patch.out.starts_with("--- a/.zelko/config.toml\n")) << patch.out;
  EXPECT_NE(patch.out.find("--- a/Cargo.toml\n"), std::string::npos) << patch.out;
  // Written in binary so git sees the exact bytes the command printed.
  std::ofstream(h_->work / "shown.diff", std::ios::binary) << patch.out;
  // `--check` runs first so that a diff git rejects fails there, before the tree is touched.
  git(h_->ws, {"apply", "--check", (h_->work / "shown.diff").string()});
  git(h_->ws, {"apply", (h_->work / "shown.diff").string()});
  // Previewing after git applied the diffs shows whether the command notices that the targets
  // already hold the change.
  auto records = preview({"--option", "disable-incremental"});
  ASSERT_EQ(records.size(), 3u);
  // Now that git applied the diffs, both files already have their settings.
  EXPECT_EQ(util::json_str_field(records[0], "state"), "not-needed");
  EXPECT_EQ(util::json_str_field(records[1], "state"), "not-needed");
  EXPECT_EQ(util::json_str_field(records[2], "state"), "guidance-only");
  // The config did not exist before, so the applied diff alone must produce exactly this table and
  // key.
  EXPECT_EQ(read_bytes(config()), "[incremental]\nlocal-dev = \"off\"\n");
}

TEST_F(FixCommand, ApplyVerifyRollbackAndANewPreviewKeepTheAuditTrail) {
  auto records = preview({"--option", "disable-incremental"});
  ASSERT_EQ(records.size(), 3u);
  // JSON previews leave out workspace_root and previewed_at, while the stored record keeps the
  // workspace root, as checked below.
  for (const auto& r : records) {
    EXPECT_FALSE(r.as_object().contains("workspace_root"));
    EXPECT_FALSE(r.as_object().contains("previewed_at"));
  }
  const std::string id = util::json_str_field(records[0], "id");
  const std::string manifest_id = util::json_str_field(records[1], "id");
  EXPECT_EQ(util::json_str_field(record(id), "workspace_root"), h_->ws.string());

  // records[1] is the review_required Cargo.toml patch; apply must refuse it with exit code 2.
  auto refused = h_->zelko({"fix", "--apply", manifest_id});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("remediation " + manifest_id +
                             " is `review_required`: it changes how the project is built and is never applied "
                             "automatically. Review and apply its diff yourself."),
            std::string::npos)
      << refused.err;

  auto applied = h_->zelko({"fix", "--apply", id});
  ASSERT_EQ(applied.code, 0) << applied.err;
  // A successful apply names the target and prints the exact rollback command on stdout, with
  // nothing on stderr.
  EXPECT_NE(applied.out.find("Applied " + id + " to .zelko/config.toml; undo with: zelko fix --rollback " + id),
            std::string::npos)
      << applied.out;
  EXPECT_EQ(applied.err, "");
  // `policy explain` must now attribute the key to the workspace config. The value appears in its
  // TOML spelling, quotes included.
  auto explain = util::parse_json(h_->zelko({"policy", "explain", "--format", "json"}).out);
  ASSERT_TRUE(explain);
  bool seen = false;
  for (const auto& row : explain->at("settings").as_array())
    if (row.at("key") == "incremental.local-dev") {
      seen = true;
      EXPECT_EQ(row.at("value"), "\"off\"");
      EXPECT_EQ(row.at("origin"), "$WORKSPACE/.zelko/config.toml");
    }
  EXPECT_TRUE(seen);
  // Applying twice is refused by the record's state, not by the file's content.
  auto again = h_->zelko({"fix", "--apply", id});
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(again.err.find("remediation " + id + " was already applied"), std::string::npos) << again.err;

  // The apply created the config, so rollback removes it but leaves the .zelko directory in place.
  auto rolled = h_->zelko({"fix", "--rollback", id});
  ASSERT_EQ(rolled.code, 0) << rolled.err;
  EXPECT_NE(rolled.out.find("Rolled back " + id + " (.zelko/config.toml restored)"), std::string::npos) << rolled.out;
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(fs::is_directory(h_->ws / ".zelko"));
  auto twice = h_->zelko({"fix", "--rollback", id});
  EXPECT_NE(twice.err.find("remediation " + id + " is in state `reverted`, not `applied`"), std::string::npos);

  // The reverted record is read before previewing again, because that preview rewrites the same
  // record file.
  const json::value reverted = record(id);
  // Previewing again after a rollback gives back the same id. The record returns to `previewed`
  // and moves the reverted attempt, with its timestamps, into history[0].
  EXPECT_EQ(config_preview_id(), id);
  const json::value previewed = record(id);
  EXPECT_EQ(previewed.at("state"), "previewed");
  ASSERT_TRUE(previewed.as_object().contains("history"));
  const auto& entry = previewed.at("history").at(0);
  EXPECT_EQ(entry.at("state"), "reverted");
  EXPECT_EQ(entry.at("applied_at"), reverted.at("applied_at"));
  EXPECT_EQ(entry.at("reverted_at"), reverted.at("reverted_at"));
}

TEST_F(FixCommand, EditsUnderneathAreRefusedAndTheFileKept) {
  // The preview is taken while the config is absent; writing the file afterwards makes the
  // preimage stale.
  const std::string id = config_preview_id();
  fs::create_directories(config().parent_path());
  std::ofstream(config()) << "[incremental]\nci = \"on\"\n";
  auto before_apply = h_->zelko({"fix", "--apply", id});
  EXPECT_EQ(before_apply.code, 2);
  EXPECT_NE(before_apply.err.find(config().string() +
                                  " changed after the preview was generated; refusing to apply. Run `zelko fix "
                                  "--dry-run` again."),
            std::string::npos)
      << before_apply.err;
  // The refusal leaves the user's edit byte for byte.
  EXPECT_EQ(read_bytes(config()), "[incremental]\nci = \"on\"\n");
  // What stands there now cannot even be read.
  fs::rename(config(), h_->work / "saved.toml");
  fs::create_directories(config());
  auto unreadable = h_->zelko({"fix", "--apply", id});
  EXPECT_EQ(unreadable.code, 2);
  EXPECT_NE(unreadable.err.find("cannot read " + config().string() + ": Is a directory"), std::string::npos)
      << unreadable.err;
  fs::remove(config());
  fs::rename(h_->work / "saved.toml", config());

  // The restored config now exists with content, so the new preview gets a different id than the
  // stale one.
  const std::string second = config_preview_id();
  ASSERT_NE(second, id);
  ASSERT_EQ(h_->zelko({"fix", "--apply", second}).code, 0);
  // An edit after apply makes the postimage stale: rollback is refused, the record stays
  // `applied`, and both the applied key and the user's line remain.
  std::ofstream(config(), std::ios::app) << "# mine\n";
  auto before_rollback = h_->zelko({"fix", "--rollback", second});
  EXPECT_EQ(before_rollback.code, 2);
  EXPECT_NE(before_rollback.err.find(config().string() +
                                     " changed after the remediation was applied; refusing to overwrite it. Undo the "
                                     "change manually using the recorded diff."),
            std::string::npos)
      << before_rollback.err;
  EXPECT_EQ(record(second).at("state"), "applied");
  EXPECT_EQ(read_bytes(config()), "[incremental]\nci = \"on\"\nlocal-dev = \"off\"\n# mine\n");
}

// What apply and rollback must keep of what stands at a path: the link
// itself (its text), and the mode and bytes of the file it names.
struct Kept {
  // The link's own text from read_symlink, set only when the path is a symlink.
  std::optional<fs::path> link;
  // Set only when fs::exists, which follows links, succeeds. A dangling link leaves both this and
  // sha256 empty.
  std::optional<fs::perms> mode;
  std::optional<std::string> sha256;
  // Compares all three optionals, so a link replaced by a regular file, a changed mode, or
  // different bytes all show up.
  bool operator==(const Kept&) const = default;
};

Kept kept_of(const fs::path& path) {
  Kept kept;
  if (fs::is_symlink(path)) kept.link = fs::read_symlink(path);
  if (fs::exists(path)) {
    kept.mode = fs::status(path).permissions();
    kept.sha256 = util::sha256_hex(read_bytes(path));
  }
  return kept;
}

std::ostream& operator<<(std::ostream& out, const Kept& kept) {
  // Used by gtest to print mismatches: the mode in octal (0 when absent) and placeholders for
  // missing parts.
  return out << "link " << kept.link.value_or("(none)") << ", mode " << std::oct
             << (kept.mode ? static_cast<unsigned>(*kept.mode) : 0u) << std::dec << ", sha256 "
             << kept.sha256.value_or("(no file)");
}

// The user's own file stays what it was: a link stays the same link and the
// file it names gets the edit and then its bytes back, a private file stays
// private, and so does the record that copies its content.
TEST_F(FixCommand, ApplyAndRollbackKeepLinksAndModesAndTheRecordIsNoMoreReadableThanTheFile) {
  const std::string original = "[incremental]\nci = \"on\"\n";
  const fs::path shared = h_->work / "shared";
  struct Case {
    const char* name;
    fs::path link_to;               // empty: the file itself stands there
    std::optional<fs::perms> mode;  // none: the file does not exist
  };
  // Two cases go through a symlink, one of them dangling until apply, and two are regular files
  // with restrictive and open modes.
  const Case cases[] = {
      {"link to a shared file", shared / "config.toml", fs::perms(0640)},
      {"link to a file not made yet", shared / "absent.toml", std::nullopt},
      {"private file", {}, fs::perms(0600)},
      {"plain file", {}, fs::perms(0644)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a config, a shared directory or stored records, so its preview and
    // ids do not depend on the previous case.
    fs::remove_all(config().parent_path());
    fs::remove_all(shared);
    fs::remove_all(store().dir / "remediations");
    fs::create_directories(config().parent_path());
    fs::create_directories(shared);
    // Bytes go to the link's target when there is one, otherwise to the config itself.
    const fs::path file = c.link_to.empty() ? config() : c.link_to;
    if (c.mode) {
      std::ofstream(file, std::ios::binary) << original;
      fs::permissions(file, *c.mode);
    }
    // The link is made after its target, so for the dangling case it points at a path that does
    // not exist yet.
    if (!c.link_to.empty()) fs::create_symlink(c.link_to, config());
    const Kept before = kept_of(config());
    const std::string id = config_preview_id();
    ASSERT_FALSE(id.empty());
    // Owner read and write, and only the read bits the file gives others.
    const auto expect_private_record = [&](const char* step) {
      if (!c.mode) return;
      // Example: 0640 & 0044 is 0040, and with 0600 that allows 0640. A 0600 file allows only
      // 0600, and 0644 allows 0644. Execute bits are never allowed.
      const auto allowed = (*c.mode & fs::perms(0044)) | fs::perms(0600);
      const auto mode = fs::status(record_file(id)).permissions();
      EXPECT_EQ(mode & ~allowed, fs::perms::none)
          << step << ": record mode " << std::oct << static_cast<unsigned>(mode);
    };
    expect_private_record("preview");

    auto applied = h_->zelko({"fix", "--apply", id});
    ASSERT_EQ(applied.code, 0) << applied.err;
    Kept expected = before;
    // Apply must keep the link and the mode and change only the bytes, to the digest the record
    // stored as the postimage.
    expected.sha256 = util::json_str_field(record(id), "postimage_sha256");
    Kept after_apply = kept_of(config());
    // With no prior file there is no mode to keep, so the test accepts whatever mode the new file
    // received.
    if (!c.mode) expected.mode = after_apply.mode;  // a new file: its mode is the usual one
    EXPECT_EQ(after_apply, expected) << "after apply";
    EXPECT_EQ(read_bytes(file),
              "[incremental]\n" + std::string(c.mode ? "ci = \"on\"\n" : "") + "local-dev = \"off\"\n");
    expect_private_record("apply");

    auto rolled = h_->zelko({"fix", "--rollback", id});
    ASSERT_EQ(rolled.code, 0) << rolled.err;
    // Rollback must restore the link text, the mode and the bytes. In the dangling case it removes
    // the target again, leaving the link dangling.
    EXPECT_EQ(kept_of(config()), before) << "after rollback";
    EXPECT_EQ(fs::exists(file), c.mode.has_value());
    expect_private_record("rollback");
  }
}

TEST_F(FixCommand, AWorkloadWithoutAKeyIsRolledBackAndAnOverrideIsReported) {
  // CRLF line endings and a comment line: after the failed verification, rollback must bring back
  // these exact bytes.
  const std::string original = "# kept as it is\r\n[incremental]\r\nci = \"on\"\r\n";
  fs::create_directories(config().parent_path());
  std::ofstream(config(), std::ios::binary) << original;
  const std::string run = "20260102T000000000Z-BBBBBBBB";
  // This run's workload is nightly-bots, so its patch targets `incremental.nightly-bots`.
  record_run(run, {cache_strategy_rec()}, "nightly-bots");
  const std::string id = config_preview_id({"--run", run, "--option", "disable-incremental"});
  // Apply writes and then verifies. Here verification fails, the command exits with 2, the error
  // names the key, and the record ends `reverted` with a failure text.
  auto failed = h_->zelko({"fix", "--apply", id});
  EXPECT_EQ(failed.code, 2);
  EXPECT_NE(failed.err.find("verification failed and the change was rolled back: "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("incremental.nightly-bots"), std::string::npos) << failed.err;
  EXPECT_EQ(read_bytes(config()), original);
  EXPECT_EQ(record(id).at("state"), "reverted");
  EXPECT_TRUE(util::json_str_field(record(id), "failure").starts_with("verification failed"));

  // The local-dev patch of the first run, while a variable decides the key.
  const std::string local = config_preview_id({"--run", kRun, "--option", "disable-incremental"});
  // The variable wins over the file for this key. Apply still succeeds and records `applied`, but
  // it warns on stderr that the change has no effect.
  h_->env.emplace_back("ZELKO_INCREMENTAL_LOCAL_DEV", "on");
  auto applied = h_->zelko({"fix", "--apply", local});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_NE(applied.err.find("`incremental.local-dev` is taken from env ZELKO_INCREMENTAL_LOCAL_DEV, not from " +
                             config().string() + ": the change has no effect while that source sets it"),
            std::string::npos)
      << applied.err;
  EXPECT_EQ(record(local).at("state"), "applied");
}

TEST_F(FixCommand, ARunWithoutRecommendationsHasNothingToRemediate) {
  const std::string run = "20260103T000000000Z-CCCCCCCC";
  record_run(run, {});
  // An empty run prints one line in text form, an empty array in JSON, and creates no remediations
  // directory.
  auto text = h_->zelko({"fix", "--dry-run"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "No recommendations in run " + run + "; nothing to remediate.\n");
  auto as_json = h_->zelko({"fix", "--dry-run", "--format", "json"});
  EXPECT_EQ(util::parse_json(as_json.out).value_or(nullptr), json::array());
  EXPECT_FALSE(fs::exists(store().dir / "remediations"));
}

// The plan as text: each stored preview as a block (heading, summary, the
// target with the start of its digest, the patch indented, how to apply it,
// how to verify it), one empty line after each; on terminals of three
// widths a person sees the same lines, wrapped by the terminal alone.
TEST_F(FixCommand, TheTextPlanShowsEachPreviewWithItsIndentedPatch) {
  auto plan = h_->zelko({"fix", "--dry-run", "--option", "disable-incremental"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.err, "");
  const auto records = preview({"--option", "disable-incremental"});
  ASSERT_EQ(records.size(), 3u);

  std::vector<std::string> blocks;
  // Each block keeps its own final newline (end - start + 1), and start = end + 2 skips the blank
  // line. Example: "A\nB\n\nC\n\n" gives "A\nB\n" and "C\n". Text after the last blank line would
  // be dropped, hence the ends_with check below.
  for (std::size_t start = 0, end; (end = plan.out.find("\n\n", start)) != std::string::npos; start = end + 2)
    blocks.push_back(plan.out.substr(start, end - start + 1));
  ASSERT_EQ(blocks.size(), 3u) << plan.out;
  EXPECT_TRUE(plan.out.ends_with("\n\n")) << plan.out;

  // The first 12 hex digits of Cargo.toml's digest. The config's preimage is "(file does not
  // exist)", and the guidance-only block has no target line at all.
  const std::string cargo_toml_digest = util::sha256_hex(read_bytes(h_->ws / "Cargo.toml")).substr(0, 12);
  const std::pair<std::string, std::string> headings[] = {
      {"Remediation for rec:cache-strategy:incremental-vs-sccache  [safe, previewed]\n", "(file does not exist)"},
      {"Remediation for rec:dev-debuginfo:dependencies  [review_required, previewed]\n", cargo_toml_digest},
      {"Remediation for rec:critical-path:app  [none, guidance-only]\n", ""},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& record = records[i];
    const auto& block = blocks[i];
    const auto& [heading, preimage] = headings[i];
    // The heading names the recommendation, its remediation class and its state. The summary
    // follows on the next line, indented by two spaces.
    EXPECT_TRUE(block.starts_with(heading + "  " + util::json_str_field(record, "summary") + "\n")) << block;
    // The critical-path recommendation names no verification: no verify line.
    const std::string verification = util::json_str_field(record, "verification");
    if (verification.empty()) {
      EXPECT_EQ(block.find("verify:"), std::string::npos) << block;
    } else {
      EXPECT_TRUE(block.ends_with("  verify: " + verification + "\n")) << block;
    }
    if (preimage.empty()) {
      EXPECT_EQ(block.find("  id: "), std::string::npos) << block;
      continue;
    }
    // Guards the expectation itself: the preimage is either a 12-digit hex prefix or the
    // absent-file marker.
    EXPECT_TRUE(std::regex_match(preimage, std::regex("[0-9a-f]{12}|\\(file does not exist\\)"))) << preimage;
    // The patch section is rebuilt from the JSON record: the id, file and preimage line, the diff
    // indented four spaces, then the apply note indented two.
    std::string patch = "  id: " + util::json_str_field(record, "id") +
                        "   file: " + util::json_str_field(record, "file") + "   preimage: " + preimage + "\n";
    const std::string diff = util::json_str_field(record, "diff");
    for (const auto& line : util::split_lines(diff)) patch += "    " + std::string(line) + "\n";
    patch += "  " + util::json_str_field(record, "apply_note") + "\n";
    EXPECT_NE(block.find(patch), std::string::npos) << block << "\nwithout\n" << patch;
  }

  // No tables in a plan: the terminal shows the piped lines, only wrapped.
  std::vector<std::string> piped;
  // Trailing blanks are cut and trailing empty lines dropped before comparing, since padding and
  // empty trailing rows are not part of the plan's content.
  for (auto line : split_lines(plan.out)) piped.push_back(without_trailing_blanks(line));
  while (!piped.empty() && piped.back().empty()) piped.pop_back();
  // For each width, the screen of the same command must equal the piped lines after the same
  // trimming.
  for (std::size_t columns : {60u, 80u, 120u}) {
    std::vector<std::string> shown;
    for (const auto& line : tmux_screen(*h_, columns, {"fix", "--dry-run", "--option", "disable-incremental"}, h_->ws))
      shown.push_back(without_trailing_blanks(line));
    EXPECT_EQ(shown, piped) << columns << " columns";
  }
}

bool has_recommendation(const json::value& report, std::string_view id) {
  // False when the report has no `recommendations` member or it is not an array; otherwise true
  // only if some element carries the id.
  const auto* recommendations = util::json_member(report, "recommendations");
  if (!recommendations || !recommendations->is_array()) return false;
  for (const auto& rec : recommendations->get_array())
    if (util::json_str_field(rec, "id") == id) return true;
  return false;
}

// sccache as the inner wrapper while the workspace crates compile
// incrementally: the analysis recommends choosing, `fix` switches
// incremental compilation off for this workload, and the next build shows it.
TEST(FixRealBuild, TheCacheStrategyChoiceIsAppliedAndTheNextBuildFollowsIt) {
  // Skips unless both sccache and a toolchain are present. The server object lives until the test
  // ends.
  if (!util::find_on_path("sccache")) GTEST_SKIP() << "sccache is not installed (scripts/setup.sh installs it)";
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  SccacheServer server;
  // The workload is a developer's machine even when the tests run under CI.
  for (const char* name : util::kCiVariables) h->env.emplace_back(name, std::nullopt);
  h->env.emplace_back("ZELKO_CACHE_PROVIDER", "sccache");
  // Two crates, with app depending on util through a path, so the workspace has crates of its own
  // to compile.
  write_files(h->ws, {{"Cargo.toml", "[workspace]\nmembers = [\"app\", \"util\"]\nresolver = \"2\"\n"},
                      {"app/Cargo.toml", lib_manifest("app", "util = { path = \"../util\" }\n")},
                      {"app/src/main.rs", "fn main() { println!(\"{}\", util::two()); }\n"},
                      {"util/Cargo.toml", lib_manifest("util")},
                      {"util/src/lib.rs", "pub fn two() -> i32 { 2 }\n"}});
  commit_all(h->ws);
  // The first build and analysis must produce the cache-strategy recommendation that the rest of
  // the test acts on.
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  auto first = util::parse_json(h->zelko({"analyze", "--format", "json"}).out);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->at("recommendations").is_array()) << util::json_compact(*first);
  const std::string rec = "rec:cache-strategy:incremental-vs-sccache";
  ASSERT_TRUE(has_recommendation(*first, rec)) << util::json_compact(first->at("recommendations"));

  auto patch = h->zelko({"fix", "--dry-run", "--option", "disable-incremental", "--patch"});
  ASSERT_EQ(patch.code, 0) << patch.err;
  ASSERT_TRUE(patch.out.starts_with("--- a/.zelko/config.toml\n")) << patch.out;
  std::ofstream(h->work / "shown.diff", std::ios::binary) << patch.out;
  // Only checked here: the change itself is made through `fix --apply` below.
  git(h->ws, {"apply", "--check", (h->work / "shown.diff").string()});

  // Naming the recommendation narrows the preview to exactly one record.
  auto previews =
      util::parse_json(h->zelko({"fix", "--dry-run", rec, "--option", "disable-incremental", "--format", "json"}).out);
  ASSERT_TRUE(previews && previews->is_array() && previews->as_array().size() == 1u);
  const std::string id = util::json_str_field(previews->at(0), "id");
  auto applied = h->zelko({"fix", "--apply", id});
  ASSERT_EQ(applied.code, 0) << applied.err;
  auto explain = util::parse_json(h->zelko({"policy", "explain", "--format", "json"}).out);
  ASSERT_TRUE(explain);
  for (const auto& row : explain->at("settings").as_array())
    if (row.at("key") == "incremental.local-dev") {
      EXPECT_EQ(row.at("value"), "\"off\"");
      EXPECT_EQ(row.at("origin"), "$WORKSPACE/.zelko/config.toml");
    }

  // Editing util forces a rebuild. The next analysis must report every unit that records
  // incremental compilation as having it off, and at least one unit must record it.
  write_files(h->ws, {{"util/src/lib.rs", "pub fn two() -> i32 { 1 + 1 }\n"}});
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  auto second = util::parse_json(h->zelko({"analyze", "--format", "json"}).out);
  ASSERT_TRUE(second);
  std::size_t compiled = 0;
  for (const auto& unit : second->at("units").as_array()) {
    if (unit.as_object().contains("incremental")) {
      EXPECT_EQ(unit.at("incremental"), false) << util::json_compact(unit);
    }
    compiled += unit.as_object().contains("incremental");
  }
  EXPECT_GE(compiled, 1u);
  // With incremental compilation off, the analysis no longer recommends the choice.
  EXPECT_FALSE(has_recommendation(*second, rec));

  // Rollback removes the config that apply created and keeps the .zelko directory.
  auto rolled = h->zelko({"fix", "--rollback", id});
  ASSERT_EQ(rolled.code, 0) << rolled.err;
  EXPECT_FALSE(fs::exists(h->ws / ".zelko/config.toml"));
  EXPECT_TRUE(fs::is_directory(h->ws / ".zelko"));
}

}  // namespace
