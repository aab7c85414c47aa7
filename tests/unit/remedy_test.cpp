// Previews chosen from a run's recommendations, stored, applied, verified
// and rolled back, against files in a temporary workspace.

#include "remedy/remedy.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "remedy/record.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/layout.hpp"
#include "util/sha256.hpp"

namespace {

using testing_support::EnvVars;

using namespace testing_support;
namespace json = boost::json;

json::value cache_rec(json::value alternatives) {
  return {{"id", "rec:cache-strategy:incremental-vs-sccache"},
          {"rule", "cache_strategy_choice"},
          {"verification", "run the experiment"},
          {"compatibility", "slower edits"},
          {"remediation", "safe"},
          {"alternatives", std::move(alternatives)}};
}

const json::value kAlternatives = json::array{{{"id", "keep-incremental"}, {"action", "keep incremental compilation"}},
                                              {{"id", "disable-incremental"}, {"action", "set incremental = \"off\""}}};

json::value report_with(json::array recommendations, json::value workload = "local-dev") {
  json::object policy;
  if (!workload.is_null()) policy["workload"] = std::move(workload);
  return {
      {"run", {{"id", "20260101T000000Z-abc"}}}, {"policy", policy}, {"recommendations", std::move(recommendations)}};
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(RemedyPreview, RecommendationsAreDispatchedByRule) {
  TempDir ws;
  json::array recs = {
      cache_rec(kAlternatives),
      {{"id", "rec:critical-path:x"}, {"rule", "critical_path_bottleneck"}, {"remediation", "none"}},
      {{"id", "rec:stale"}, {"rule", "stale_artifacts"}},
      {{"id", "rec:variants"}, {"rule", "feature_variant_duplication"}},
      {{"id", "rec:versions"}, {"rule", "duplicate_dependency_versions"}},
      {{"id", "rec:script"}, {"rule", "build_script_broad_invalidation"}},
      {{"id", "rec:no-rule"}},
      {{"id", 7}, {"rule", 7}},
      json::value("not a record"),
  };
  auto records = remedy::preview_remediations(report_with(recs), ws.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), recs.size());
  const auto& patch = (*records)[0];
  EXPECT_EQ(util::json_str_field(patch, "state"), "previewed");
  EXPECT_EQ(util::json_str_field(patch, "summary"), "keep incremental compilation (keep-incremental)");
  EXPECT_EQ(util::json_str_field(patch, "postimage_content"), "[incremental]\nlocal-dev = \"cargo-default\"\n");
  EXPECT_EQ(util::json_str_field(patch, "alternative"), "keep-incremental");
  EXPECT_EQ(patch.as_object().rbegin()->key(), "alternative");
  const char* texts[] = {
      "no file change is associated with this recommendation; follow its verification procedure",
      "inspect the plan with `zelko inventory`; Zelkorin's cache removes whole build directories when it needs the "
      "space (`zelko gc`)",
      "make the dependents listed in the evidence request the same feature set, for example via "
      "`[workspace.dependencies]`",
      "unify with `cargo update -p <name>` or by aligning the version requirements shown in the evidence; review the "
      "resulting Cargo.lock diff",
      "declare the script's inputs with `println!(\"cargo::rerun-if-changed=<path>\")` / "
      "`cargo::rerun-if-env-changed=<VAR>` for every file, directory and variable it reads. Zelkorin does not "
      "generate these lines: it cannot prove what the script reads",
      "no file change is associated with this recommendation; follow its verification procedure",
      "no file change is associated with this recommendation; follow its verification procedure",
      "no file change is associated with this recommendation; follow its verification procedure",
  };
  for (std::size_t i = 1; i < records->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& record = (*records)[i];
    EXPECT_EQ(util::json_str_field(record, "state"), "guidance-only");
    EXPECT_TRUE(record.at("id").is_null());
    EXPECT_EQ(util::json_str_field(record, "summary"), texts[i - 1]);
  }
  EXPECT_EQ((*records)[1].at("class"), json::value("none"));
  EXPECT_EQ((*records)[7].at("recommendation"), json::value(7));
}

TEST(RemedyPreview, AlternativesAndWorkloadChooseTheKeyAndValue) {
  struct Case {
    std::optional<std::string> option;
    json::value workload;
    json::value alternatives;
    std::string postimage_or_error;
  };
  const Case cases[] = {
      {"disable-incremental", "ci", kAlternatives, "[incremental]\nci = \"off\"\n"},
      {"keep-incremental", nullptr, kAlternatives, "[incremental]\nlocal-dev = \"cargo-default\"\n"},
      {"disable-incremental", 5, kAlternatives, "[incremental]\nlocal-dev = \"off\"\n"},
      {"nope", "ci", kAlternatives,
       "recommendation \"rec:cache-strategy:incremental-vs-sccache\" has no alternative `nope` (available: "
       "keep-incremental, disable-incremental)"},
      {"", "ci", json::array{{{"action", "x"}}, {{"id", 3}}},
       "recommendation \"rec:cache-strategy:incremental-vs-sccache\" has no alternative `` (available: )"},
      {"x", "ci", "not an array",
       "recommendation \"rec:cache-strategy:incremental-vs-sccache\" has no alternative `x` (available: )"},
      {std::nullopt, "ci", json::array{}, "the recommendation lists no alternatives"},
      {std::nullopt, "ci", nullptr, "the recommendation lists no alternatives"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postimage_or_error);
    TempDir ws;
    auto records = remedy::preview_remediations(
        report_with({cache_rec(c.alternatives), {{"id", "rec:other"}}}, c.workload), ws.path(), std::nullopt, c.option);
    if (c.postimage_or_error.starts_with("[")) {
      ASSERT_TRUE(records) << records.error().message;
      EXPECT_EQ(util::json_str_field(records->front(), "postimage_content"), c.postimage_or_error);
    } else {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().message, c.postimage_or_error);
    }
  }
}

TEST(RemedyPreview, ARequestedIdSelectsOneOrFails) {
  TempDir ws;
  auto report = report_with({cache_rec(kAlternatives), {{"id", "rec:other"}, {"rule", "stale_artifacts"}}});
  auto one = remedy::preview_remediations(report, ws.path(), "rec:other", "ignored-here");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(util::json_str_field(one->front(), "recommendation"), "rec:other");

  auto missing = remedy::preview_remediations(report, ws.path(), "rec:Other", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no recommendation with id `rec:Other` in run \"20260101T000000Z-abc\"");
  for (const json::value& odd : {json::value(nullptr), json::value("x"), json::value{{"recommendations", 3}}}) {
    auto none = remedy::preview_remediations(odd, ws.path(), std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto named = remedy::preview_remediations(odd, ws.path(), "rec:x", std::nullopt);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "no recommendation with id `rec:x` in run null");
  }
}

// A workspace with a store, and the cache-strategy preview of it stored.
class RemedyApply : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir work_;
  fs::path ws_ = work_.path();
  fs::path file_ = ws_ / ".zelko/config.toml";
  util::Layout layout_ = util::layout_at(home_.path(), home_.path() / "cache");
  store::WorkspaceStore store_ = store::open_workspace_store(layout_, ws_);

  std::string preview(const std::string& workload = "local-dev") {
    auto records = remedy::preview_remediations(report_with({cache_rec(kAlternatives)}, json::value(workload)), ws_,
                                                std::nullopt, "disable-incremental");
    EXPECT_TRUE(records);
    EXPECT_TRUE(remedy::store_preview(store_, ws_, *records));
    return util::json_str_field(records->front(), "id");
  }
  json::value stored(const std::string& id) { return util::read_json_file(*remedy::record_path(store_, id)).value(); }
  util::Result<remedy::ApplyOutcome> apply(const std::string& id) {
    return remedy::apply_remediation(store_, id, ws_, layout_.config_file(), util::Environment());
  }
};

TEST_F(RemedyApply, ApplyRollbackApplyAndACreatedFileIsRemoved) {
  const std::string id = preview();
  auto record = stored(id);
  auto& object = record.as_object();
  EXPECT_EQ(std::prev(object.end(), 2)->key(), "workspace_root");
  EXPECT_EQ(object.rbegin()->key(), "previewed_at");

  auto applied = apply(id);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_TRUE(applied->warnings.empty());
  EXPECT_EQ(read_bytes(file_), "[incremental]\nlocal-dev = \"off\"\n");
  EXPECT_EQ(util::json_str_field(stored(id), "state"), "applied");
  EXPECT_EQ(util::json_str_field(stored(id).at("rollback"), "command"), "zelko fix --rollback " + id);
  EXPECT_EQ(apply(id).error().message, "remediation " + id + " was already applied");

  auto rolled = remedy::rollback_remediation(store_, id);
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(fs::is_directory(ws_ / ".zelko"));
  EXPECT_EQ(remedy::rollback_remediation(store_, id).error().message,
            "remediation " + id + " is in state `reverted`, not `applied`");
  const std::string reverted_at = util::json_str_field(stored(id), "reverted_at");

  ASSERT_TRUE(apply(id));
  EXPECT_EQ(util::json_str_field(stored(id), "reverted_at"), reverted_at);
  EXPECT_EQ(util::json_str_field(stored(id), "state"), "applied");
}

TEST_F(RemedyApply, AnExistingFileIsRestoredByteForByte) {
  const std::string before = "# mine\r\n[incremental]\r\nci = \"on\"\r\n\r\n[measurement]\r\nkeep-runs = 3";
  write_bytes(file_, before);
  const std::string id = preview();
  ASSERT_TRUE(apply(id));
  EXPECT_EQ(read_bytes(file_),
            "# mine\r\n[incremental]\r\nci = \"on\"\r\nlocal-dev = \"off\"\r\n\r\n"
            "[measurement]\r\nkeep-runs = 3");
  ASSERT_TRUE(remedy::rollback_remediation(store_, id));
  EXPECT_EQ(read_bytes(file_), before);
}

TEST_F(RemedyApply, AFileChangedUnderneathIsNeverOverwritten) {
  const std::string id = preview();
  write_bytes(file_, "[incremental]\n");
  EXPECT_EQ(
      apply(id).error().message,
      file_.string() + " changed after the preview was generated; refusing to apply. Run `zelko fix --dry-run` again.");
  EXPECT_EQ(read_bytes(file_), "[incremental]\n");
  EXPECT_EQ(util::json_str_field(stored(id), "state"), "previewed");

  fs::remove(file_);
  ASSERT_TRUE(apply(id));
  write_bytes(file_, "[incremental]\nlocal-dev = \"on\"\n");
  EXPECT_EQ(remedy::rollback_remediation(store_, id).error().message,
            file_.string() +
                " changed after the remediation was applied; refusing to overwrite it. Undo the change "
                "manually using the recorded diff.");
  EXPECT_EQ(util::json_str_field(stored(id), "state"), "applied");
  EXPECT_EQ(read_bytes(file_), "[incremental]\nlocal-dev = \"on\"\n");
}

TEST_F(RemedyApply, AVerificationFailureRestoresTheFileAndRecordsWhy) {
  const std::string before = "[incremental]\nci = \"on\"\n";
  write_bytes(file_, before);
  const std::string id = preview("nightly-bots");
  auto applied = apply(id);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().message.starts_with("verification failed and the change was rolled back: "))
      << applied.error().message;
  EXPECT_NE(applied.error().message.find("incremental.nightly-bots"), std::string::npos) << applied.error().message;
  EXPECT_EQ(read_bytes(file_), before);
  auto record = stored(id);
  EXPECT_EQ(util::json_str_field(record, "state"), "reverted");
  EXPECT_EQ(util::json_str_field(record, "failure"), applied.error().message);
}

TEST_F(RemedyApply, RecordsThatCannotBeUsedAreRefused) {
  const std::string id = preview();
  auto record = stored(id);
  record.as_object()["class"] = "review_required";
  ASSERT_TRUE(util::write_json_durable(store::remediations_dir(store_) / "rem-review.json", record));
  EXPECT_EQ(apply("rem-review").error().message,
            "remediation rem-review is `review_required`: it changes how the project is built and is never applied "
            "automatically. Review and apply its diff yourself.");
  write_bytes(store::remediations_dir(store_) / "rem-damaged.json", "{\"id\": ");
  write_bytes(store::remediations_dir(store_) / "rem-list.json", "[1]");
  for (const char* bad : {"rem-damaged", "rem-list", "rem-missing", "", "../x", "a/b", "a\\b", "c:d"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(apply(bad).error().message,
              fmt::format("no previewed remediation `{}`; run `zelko fix --dry-run` first", bad));
    EXPECT_EQ(remedy::rollback_remediation(store_, bad).error().message, fmt::format("no remediation `{}`", bad));
  }
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(RemedyApply, MembersOfAnotherTypeCountAsAbsent) {
  const std::string id = preview();
  const json::value good = stored(id);
  const std::string postimage = "[incremental]\nlocal-dev = \"off\"\n";
  struct Case {
    const char* member;
    json::value value;
    bool rollback;                    // roll back an applied record, else apply a previewed one
    std::string outcome;              // the error, or the state reached
    std::optional<std::string> file;  // the file afterwards; nothing: absent
  };
  const Case cases[] = {
      {"class", 5, false,
       "remediation rem-odd is ``: it changes how the project is built and is never applied automatically. Review "
       "and apply its diff yourself.",
       std::nullopt},
      {"state", 5, false, "applied", postimage},
      {"rollback", "restore", false, "applied", postimage},
      {"postimage_content", 5, false, "applied", ""},
      {"state", 5, true, "remediation rem-odd is in state ``, not `applied`", std::nullopt},
      // Not a digest: the file must not be there, and it is not.
      {"postimage_sha256", 5, true, "reverted", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + (c.rollback ? " rollback" : " apply"));
    fs::remove(file_);
    json::value record = good;
    if (c.rollback) record.as_object()["state"] = "applied";
    record.as_object()[c.member] = c.value;
    ASSERT_TRUE(util::write_json_durable(*remedy::record_path(store_, "rem-odd"), record));
    std::string outcome;
    if (c.rollback) {
      auto result = remedy::rollback_remediation(store_, "rem-odd");
      outcome = result ? util::json_str_field(*result, "state") : result.error().message;
    } else {
      auto result = apply("rem-odd");
      outcome = result ? util::json_str_field(result->record, "state") : result.error().message;
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(fs::exists(file_), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(read_bytes(file_), *c.file);
    }
  }
}

TEST_F(RemedyApply, ASourceThatOverridesTheChangeIsReported) {
  const fs::path member = ws_ / "member";
  const fs::path nearer = member / ".zelko/config.toml";
  write_bytes(nearer, "[incremental]\nlocal-dev = \"on\"\n");
  struct Case {
    std::optional<std::string> variable;
    fs::path command_dir;
    std::string source;  // empty: no warning
  };
  const Case cases[] = {
      {std::nullopt, ws_, ""},
      {"on", ws_, "env ZELKO_INCREMENTAL_LOCAL_DEV"},
      {std::nullopt, member, nearer.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove(file_);
    const std::string id = preview();
    const util::Environment env =
        c.variable ? util::Environment(EnvVars{{"ZELKO_INCREMENTAL_LOCAL_DEV", *c.variable}}) : util::Environment();
    auto applied = remedy::apply_remediation(store_, id, c.command_dir, layout_.config_file(), env);
    ASSERT_TRUE(applied) << applied.error().message;
    if (c.source.empty()) {
      EXPECT_TRUE(applied->warnings.empty());
    } else {
      ASSERT_EQ(applied->warnings.size(), 1u);
      EXPECT_EQ(applied->warnings.front(), "`incremental.local-dev` is taken from " + c.source + ", not from " +
                                               file_.string() + ": the change has no effect while that source sets it");
    }
    EXPECT_EQ(util::json_str_field(stored(id), "state"), "applied");
    ASSERT_TRUE(remedy::rollback_remediation(store_, id));
  }
}

TEST_F(RemedyApply, ANewPreviewKeepsTheAuditTrail) {
  const std::string id = preview();
  ASSERT_TRUE(apply(id));
  ASSERT_TRUE(remedy::rollback_remediation(store_, id));
  auto reverted = stored(id);
  EXPECT_EQ(preview(), id);
  auto again = stored(id);
  EXPECT_EQ(util::json_str_field(again, "state"), "previewed");
  EXPECT_EQ(again.as_object().rbegin()->key(), "history");
  const auto& history = again.at("history").as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("state"), json::value("reverted"));
  EXPECT_EQ(history[0].at("applied_at"), reverted.at("applied_at"));
  EXPECT_EQ(history[0].at("reverted_at"), reverted.at("reverted_at"));
  EXPECT_TRUE(history[0].at("failure").is_null());
  // A second cycle adds to it.
  ASSERT_TRUE(apply(id));
  ASSERT_TRUE(remedy::rollback_remediation(store_, id));
  preview();
  EXPECT_EQ(stored(id).at("history").as_array().size(), 2u);
}

}  // namespace
