// The line editor and the diff, judged by what matters to the user: `git
// apply` accepts the diff as shown, and applying it yields exactly the bytes
// that `fix --apply` would write.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "git_fixture.hpp"
#include "remedy/diff.hpp"
#include "remedy/patch.hpp"
#include "remedy/toml_edit.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/sha256.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Checks remedy patch previews, unified diffs and TOML key edits against the user's view. The main
// case table writes a pre-edit file into a fresh temp workspace and calls patch_preview. It then
// branches on the reported state. Previewed records have their diff run through `git apply`, and
// the resulting file's SHA-256 must equal postimage_sha256. Smaller tests cover the JSON field
// order of a new-file preview, hunk merging by gap size, the size limit that turns a preview into
// guidance, and the edits set_toml_key refuses.
const store::Recommendation kCacheRec =
    store::parse_recommendation(json::value{{"id", "rec:cache-strategy:incremental-vs-sccache"},
                                            {"rule", "cache_strategy_choice"},
                                            {"verification", "run the experiment"},
                                            {"compatibility", "slower edits"},
                                            {"remediation", "safe"}});
// Paired only with the Cargo.toml debuginfo patch, while kCacheRec goes with the workspace
// configuration patch.
const store::Recommendation kDebugRec =
    store::parse_recommendation(json::value{{"id", "rec:dev-debuginfo:dependencies"},
                                            {"rule", "dev_dependency_debuginfo"},
                                            {"verification", "build again"},
                                            {"remediation", "review_required"}});

// Binary mode keeps every byte, \r included, because the final check hashes the file exactly as
// git wrote it.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent directory is created first since `.zelko/` does not exist in a fresh TempDir; binary
// mode stops \n from being translated on write.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The outcome a case expects: a previewed patch, a file that already holds the setting, or advice
// with no patch.
enum class Shape { Patch, NotNeeded, Guidance };

struct Case {
  const char* name;
  bool cargo_toml;                     // the Cargo.toml patch, else the workspace configuration patch
  std::optional<std::string> content;  // the file before; nothing: no file
  Shape shape;
  std::string expected;  // the postimage, the start of the guidance summary, or nothing to check
};

std::string summary_of(const json::value& record) { return util::json_str_field(record, "summary"); }

TEST(RemedyPatch, EachPreviewIsAppliedByGitToExactlyThePostimage) {
  const std::string kDebugAppend =
      "\n[profile.dev]\ndebug = \"line-tables-only\"\n\n[profile.dev.package.\"*\"]\ndebug = false\n";
  const std::string kManifest = "[package]\nname = \"a\"\nversion = \"0.1.0\"\n";
  // In the Cargo.toml case without a final newline, the newline is added to the last line, and the
  // appended text drops its own final newline, so the result still ends without one. In the case
  // with two tables, the key goes after the table's last key, ahead of its blank lines.
  const Case cases[] = {
      {"no file", false, std::nullopt, Shape::Patch, "[incremental]\nlocal-dev = \"off\"\n"},
      {"empty file", false, "", Shape::Patch, "[incremental]\nlocal-dev = \"off\"\n"},
      {"exact line LF", false, "[incremental]\nlocal-dev = \"off\"\n", Shape::NotNeeded, ""},
      {"exact line CRLF", false, "[incremental]\r\nlocal-dev = \"off\"\r\n", Shape::NotNeeded, ""},
      {"exact line, no final newline", false, "[incremental]\nlocal-dev = \"off\"", Shape::NotNeeded, ""},
      {"other value CRLF keeps its line end", false, "[incremental]\r\nlocal-dev = \"on\"\r\n", Shape::Patch,
       "[incremental]\r\nlocal-dev = \"off\"\r\n"},
      {"other value, no final newline", false, "[incremental]\nlocal-dev = \"on\"", Shape::Patch,
       "[incremental]\nlocal-dev = \"off\""},
      {"trailing comment goes with the line", false, "[incremental]\n  local-dev = \"on\" # mine\nci = \"on\"\n",
       Shape::Patch, "[incremental]\nlocal-dev = \"off\"\nci = \"on\"\n"},
      {"quoted key", false, "[incremental]\n\"local-dev\" = \"on\"\n", Shape::Guidance,
       "no automatic patch: the edited document would not be valid TOML ("},
      {"dotted key", false, "incremental.local-dev = \"on\"\n", Shape::Guidance,
       "no automatic patch: the edited document would not be valid TOML ("},
      {"table, blank lines, another table", false, "[incremental]\nci = \"on\"\n\n\n[measurement]\nkeep-runs = 5\n",
       Shape::Patch, "[incremental]\nci = \"on\"\nlocal-dev = \"off\"\n\n\n[measurement]\nkeep-runs = 5\n"},
      {"Cargo.toml LF", true, kManifest, Shape::Patch, kManifest + kDebugAppend},
      {"Cargo.toml CRLF", true, "[package]\r\nname = \"a\"\r\n", Shape::Patch,
       "[package]\r\nname = \"a\"\r\n\r\n[profile.dev]\r\ndebug = \"line-tables-only\"\r\n\r\n"
       "[profile.dev.package.\"*\"]\r\ndebug = false\r\n"},
      {"Cargo.toml without final newline", true, "[package]\nname = \"a\"", Shape::Patch,
       "[package]\nname = \"a\"\n" + kDebugAppend.substr(0, kDebugAppend.size() - 1)},
      {"Cargo.toml with a dotted-key profile", true, kManifest + "\n[profile]\ndev.debug = 2\n", Shape::Guidance,
       "no automatic patch: the edited document would not be valid TOML ("},
      {"Cargo.toml not UTF-8", true, "[package]\nname = \"\xff\"\n", Shape::Guidance, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    // The relative path is joined to the workspace root, so the diff's a/ and b/ names line up
    // with where git apply runs.
    const std::string file = c.cargo_toml ? "Cargo.toml" : ".zelko/config.toml";
    // A case with no content leaves the file absent, which is how a preview of a file created from
    // nothing is exercised.
    if (c.content) write_bytes(ws / file, *c.content);
    // The summary prefix "s (x)" passed here reappears in the not-needed summary below.
    auto record = remedy::patch_preview(c.cargo_toml ? kDebugRec : kCacheRec, ws.path(),
                                        c.cargo_toml ? remedy::cargo_toml_debuginfo_patch()
                                                     : remedy::workspace_config_patch("local-dev", "\"off\"", "s (x)"));
    const std::string state = util::json_str_field(record, "state");
    // A file that already holds the value yields no patch, so the record's id stays null.
    if (c.shape == Shape::NotNeeded) {
      EXPECT_EQ(state, "not-needed");
      EXPECT_TRUE(record.at("id").is_null());
      EXPECT_EQ(summary_of(record), "s (x): the file already has this setting");
      continue;
    }
    // An empty expected text makes starts_with pass trivially, so the exact UTF-8 message is
    // checked separately for that case.
    if (c.shape == Shape::Guidance) {
      EXPECT_EQ(state, "guidance-only");
      EXPECT_FALSE(record.at("applicable").as_bool());
      EXPECT_TRUE(summary_of(record).starts_with(c.expected)) << summary_of(record);
      if (c.expected.empty()) {
        EXPECT_EQ(summary_of(record), (ws / file).string() + " could not be read: the file is not valid UTF-8 text");
      }
      continue;
    }
    // ASSERT stops this case here, so the diff and apply steps never run on a record that was not
    // previewed.
    ASSERT_EQ(state, "previewed") << summary_of(record);
    EXPECT_EQ(util::json_str_field(record, "postimage_content"), c.expected);
    const std::string diff = util::json_str_field(record, "diff");
    // The id is "rem-" plus the first 12 hex digits of the diff's SHA-256, so identical diffs get
    // identical ids.
    EXPECT_EQ(util::json_str_field(record, "id"), "rem-" + util::sha256_hex(diff).substr(0, 12));
    // The preimage hash is null exactly when the case wrote no file beforehand.
    EXPECT_EQ(record.at("preimage_sha256").is_null(), !c.content);
    write_bytes(ws / "shown.diff", diff);
    // The --check pass tests the diff without touching the tree; the second call then writes the
    // file.
    git(ws.path(), {"apply", "--check", "shown.diff"});
    git(ws.path(), {"apply", "shown.diff"});
    EXPECT_EQ(util::sha256_hex(read_bytes(ws / file)), util::json_str_field(record, "postimage_sha256"));
  }
}

// Creating a file from nothing gives a hunk header of -0,0 and one added line per postimage line.
TEST(RemedyPatch, ANewFileIsOneHunkFromNothing) {
  TempDir ws;
  auto record = remedy::patch_preview(kCacheRec, ws.path(), remedy::workspace_config_patch("ci", "\"off\"", "s"));
  EXPECT_EQ(util::json_str_field(record, "diff"),
            "--- a/.zelko/config.toml\n+++ b/.zelko/config.toml\n@@ -0,0 +1,2 @@\n+[incremental]\n+ci = \"off\"\n");
  EXPECT_TRUE(record.at("preimage_content").is_null());
  // The members a stored preview is read by, in their order.
  std::vector<std::string> names;
  // Boost.JSON objects iterate in insertion order, so this compares the record's field order, not
  // just its field set.
  for (const auto& member : record.as_object()) names.emplace_back(member.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "recommendation", "class", "state", "file", "summary", "preimage_sha256",
                                      "preimage_content", "postimage_sha256", "postimage_content", "diff",
                                      "diff_sha256", "rollback", "verification", "applicable", "apply_note"}));
}

// Six unchanged lines between two changes fall into one hunk, and seven split them into two.
TEST(RemedyDiff, ChangesSixLinesApartShareAHunkAndSevenDoNot) {
  // For example, gap 2 with 'a' and 'b' gives "a\nsame0\nsame1\nb\n"; only the first and last
  // lines differ between the two inputs.
  auto lines = [](int gap, char first, char second) {
    std::string text = std::string(1, first) + "\n";
    for (int i = 0; i < gap; ++i) text += "same" + std::to_string(i) + "\n";
    return text + second + "\n";
  };
  for (int gap : {6, 7}) {
    auto diff = remedy::unified_diff(lines(gap, 'a', 'b'), lines(gap, 'A', 'B'), "f");
    ASSERT_TRUE(diff);
    std::size_t hunks = 0;
    // Each hunk header follows a newline, the first one after the "+++" line, so counting "\n@@"
    // counts hunks.
    for (std::size_t at = diff->find("\n@@"); at != std::string::npos; at = diff->find("\n@@", at + 1)) ++hunks;
    EXPECT_EQ(hunks, gap == 6 ? 1u : 2u) << *diff;
  }
  // Identical inputs give an engaged optional holding an empty string, not an empty optional.
  EXPECT_EQ(*remedy::unified_diff("a\nb\n", "a\nb\n", "f"), "");
  // A deletion comes before the insertion that replaces it, and a last line
  // without its end is marked.
  EXPECT_EQ(*remedy::unified_diff("x\ny", "x\nz\n", "f"),
            "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n");
}

// The 9000-line file grows to 9003 lines: a blank separator, the [incremental] header and the ci
// line. The summary reports both counts.
TEST(RemedyDiff, AFileTooLargeToCompareBecomesGuidanceNotACrash) {
  TempDir ws;
  std::string big;
  for (int i = 0; i < 9000; ++i) big += "# line " + std::to_string(i) + "\n";
  write_bytes(ws / ".zelko/config.toml", big);
  auto record = remedy::patch_preview(kCacheRec, ws.path(), remedy::workspace_config_patch("ci", "\"off\"", "s"));
  EXPECT_EQ(util::json_str_field(record, "state"), "guidance-only");
  EXPECT_EQ(summary_of(record), "no automatic patch: .zelko/config.toml is too large to compare (9000 and 9003 lines)");
}

// Each case edits key "k" of the named table to a raw TOML value, and either expects success or an
// error message starting with the given text.
TEST(RemedyTomlEdit, ResultsThatDoNotHoldTheValueAreRefused) {
  struct EditCase {
    const char* document;
    const char* table;
    const char* value;
    std::string error;  // empty: succeeds
  };
  const EditCase cases[] = {
      // The document is checked first, so a broken value shows there.
      {"", "t", "\"x", "the edited document would not be valid TOML ("},
      // toml++ calls two NaNs equal; a NaN can never be proved written.
      {"", "t", "nan", "`t.k` does not have the intended value after the edit"},
      {"", "t", "[1, {a = 2}]", ""},
      {"", "t", "1979-05-27T07:32:00Z", ""},
      {"[t]\nk = 1\n", "t", "1.0", ""},
      {"[a.\"b.c\"]\nk = 1\n", "a.\"b.c\"", "2", ""},
      {"x = 1\n", "x", "2", "the edited document would not be valid TOML ("},
  };
  // In the "x = 1" case the table name is already a plain key, so the edit cannot produce valid
  // TOML.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + std::string(" | ") + c.table + " | " + c.value);
    // The value is passed as TOML source text, so "\"x" is an unterminated string and "nan" is a
    // float.
    auto edited = remedy::set_toml_key(c.document, c.table, "k", c.value);
    if (c.error.empty()) {
      // The streamed message is only evaluated when the check fails, so error() is read only on a
      // failed edit.
      EXPECT_TRUE(edited) << edited.error().message;
    } else {
      // ASSERT here guards error(), which the next line reads only after the edit is known to have
      // failed.
      ASSERT_FALSE(edited);
      EXPECT_TRUE(edited.error().message.starts_with(c.error)) << edited.error().message;
    }
  }
}

}  // namespace
