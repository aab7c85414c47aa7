// The remediation plan and worktrees texts, byte for byte, and their
// fallbacks on damaged documents.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json_damage.hpp"
#include "render/remediation_text.hpp"
#include "render/worktrees_text.hpp"

namespace {

namespace json = boost::json;

// A patch to a file that does not exist yet, one to a file with Windows
// line ends and no newline at its end, and guidance without a patch.
std::vector<json::value> records() {
  // The first record's null preimage digest reads as a file that does not exist yet. The second
  // record's diff uses CRLF line ends and ends in the no-newline marker without a final newline.
  // The third has a null id and no file or diff, so its block has no id line and no patch.
  return {
      json::parse(R"({"id": "rem-0123456789ab", "recommendation": "incremental-off", "class": "safe",
        "state": "previewed", "file": ".zelko/config.toml",
        "summary": "turn incremental compilation off for release builds",
        "preimage_sha256": null, "preimage_content": null,
        "diff": "--- /dev/null\n+++ b/.zelko/config.toml\n@@ -0,0 +1,2 @@\n+[incremental]\n+release = false\n",
        "verification": "zelko build --release", "applicable": true,
        "apply_note": "can be applied with `zelko fix --apply <id>`"})"),
      json::parse(R"({"id": "rem-fedcba987654", "recommendation": "debuginfo", "class": "review_required",
        "state": "previewed", "file": "Cargo.toml", "summary": "line tables only",
        "preimage_sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "diff": "--- a/Cargo.toml\r\n+++ b/Cargo.toml\r\n@@ -1 +1,2 @@\r\n [profile.dev]\r\n+debug = 1\r\n\\ No newline at end of file",
        "verification": "zelko build", "apply_note": "review required"})"),
      json::parse(R"({"id": null, "recommendation": "split-crate", "class": "guidance", "state": "guidance-only",
        "summary": "split the largest crate", "verification": "zelko analyze timing"})"),
  };
}

TEST(RemediationText, FullPlan) {
  // Each block is made of a header with class and state, the summary, an id line followed by the
  // patch indented four blanks, the apply note, the verify line and one empty line. The CRLF diff
  // comes out with its carriage returns removed and a newline after the marker line. The preimage
  // shows only the first 12 characters of the digest.
  EXPECT_EQ(render::remediation_plan_text(records(), false),
            "Remediation for incremental-off  [safe, previewed]\n"
            "  turn incremental compilation off for release builds\n"
            "  id: rem-0123456789ab   file: .zelko/config.toml   preimage: (file does not exist)\n"
            "    --- /dev/null\n"
            "    +++ b/.zelko/config.toml\n"
            "    @@ -0,0 +1,2 @@\n"
            "    +[incremental]\n"
            "    +release = false\n"
            "  can be applied with `zelko fix --apply <id>`\n"
            "  verify: zelko build --release\n"
            "\n"
            "Remediation for debuginfo  [review_required, previewed]\n"
            "  line tables only\n"
            "  id: rem-fedcba987654   file: Cargo.toml   preimage: 9f86d081884c\n"
            "    --- a/Cargo.toml\n"
            "    +++ b/Cargo.toml\n"
            "    @@ -1 +1,2 @@\n"
            "     [profile.dev]\n"
            "    +debug = 1\n"
            "    \\ No newline at end of file\n"
            "  review required\n"
            "  verify: zelko build\n"
            "\n"
            "Remediation for split-crate  [guidance, guidance-only]\n"
            "  split the largest crate\n"
            "  verify: zelko analyze timing\n"
            "\n");
}

TEST(RemediationText, PatchOnlyIsTheStoredDiffsByteForByte) {
  const auto all = records();
  // In patch-only mode the text is the stored diffs joined exactly as stored, CRLF ends and the
  // missing final newline included, with no header, summary or verify lines.
  EXPECT_EQ(render::remediation_plan_text(all, true),
            std::string(all[0].at("diff").as_string()) + std::string(all[1].at("diff").as_string()));
  // A record without a diff adds nothing, so a plan of guidance alone is empty.
  EXPECT_EQ(render::remediation_plan_text({all[2]}, true), "");
}

TEST(RemediationText, PatchEdges) {
  // An id line appears only where diff is text, even empty text, and then a missing apply note
  // still leaves its indented empty line. An empty line inside a diff keeps its four-blank indent.
  // A record that is not an object gives the header and an empty summary line. A missing or empty
  // verification adds no verify line, and the alternative member is never shown.
  const std::pair<const char*, const char*> cases[] = {
      // An empty patch gives no line; a digest that is no text counts as
      // missing; a diff that is no text is no patch. Without a verification
      // text there is no verify line.
      {R"({"diff": "", "preimage_sha256": 5, "verification": "v"})",
       "Remediation for   [, ]\n  \n  id:    file:    preimage: (file does not exist)\n  \n  verify: v\n\n"},
      {R"({"diff": 7, "summary": "s"})", "Remediation for   [, ]\n  s\n\n"},
      {R"({"diff": "a\n\nb", "preimage_sha256": "abc"})",
       "Remediation for   [, ]\n  \n  id:    file:    preimage: abc\n    a\n    \n    b\n  \n\n"},
      {"[]", "Remediation for   [, ]\n  \n\n"},
      // A file that already has the setting: nothing to apply, nothing to verify.
      {R"({"id": null, "recommendation": "r", "class": "safe", "state": "not-needed", "file": ".zelko/config.toml",
           "summary": "s: the file already has this setting", "alternative": "disable-incremental"})",
       "Remediation for r  [safe, not-needed]\n  s: the file already has this setting\n\n"},
      {R"({"state": "guidance-only", "summary": "s", "verification": ""})",
       "Remediation for   [, guidance-only]\n  s\n\n"},
  };
  // Each record is rendered as a plan of its own and streamed on failure.
  for (const auto& [record, text] : cases)
    EXPECT_EQ(render::remediation_plan_text({json::parse(record)}, false), text) << record;
}

// Two other workspaces. One is recorded and has counts of identical units. The other is unknown,
// with a null same_repository and an error text; neither counts nor its error reach the table. The
// empty unavailable object adds no Unavailable line.
const char* const kWorktrees = R"({
  "workspace": "/w/main", "build_directory": "/w/main/target", "repository_detected": true,
  "others": [
    {"root": "/w/feature", "same_repository": true, "build_directory": "/w/feature/target", "state": "recorded",
     "recorded_units": 40, "identical_units": 31, "identical_unit_compile_ns": 83000000000,
     "identical_unit_bytes": 314572800, "counts_as_duplicate": true, "sample": []},
    {"root": "/w/old", "same_repository": null, "state": "unknown", "error": "no run recorded"}],
  "summary": {"duplicate_units": 31, "duplicate_compile_ns": 83000000000, "duplicate_bytes": 314572800},
  "advice": ["share one build directory: CARGO_TARGET_DIR", "or turn on the artifact cache"],
  "unavailable": {}
})";

TEST(WorktreesText, OtherWorkspacesAndReuse) {
  // 83000000000 ns is 1m23.0s and 314572800 bytes is 300.0 MiB, in both the table row and the
  // reuse line. The null same_repository shows as "unknown", and each advice text becomes a "- "
  // line.
  EXPECT_EQ(render::worktrees_section_text(json::parse(kWorktrees)),
            "Worktrees and other workspaces\n"
            "  this workspace: /w/main  (build directory /w/main/target)\n"
            "  WORKSPACE   SAME REPO  STATE     IDENTICAL UNITS  COMPILE TIME  BYTES\n"
            "  /w/feature  yes        recorded  31               1m23.0s       300.0 MiB\n"
            "  /w/old      unknown    unknown   unavailable      unavailable   unavailable\n"
            "  potential cross-worktree reuse: 31 unit(s), 1m23.0s of compile time, 300.0 MiB stored twice\n"
            "  - share one build directory: CARGO_TARGET_DIR\n"
            "  - or turn on the artifact cache\n");
}

TEST(WorktreesText, NoOtherWorkspace) {
  // First case: an empty others list gives the "No other" line and drops the advice, a null
  // build_directory reads "unavailable", and the text reason is shown. Second: others given as an
  // object counts as none, and a reason that is not text is dropped. Third: false reads "no",
  // missing root and state stay blank, a null summary still gives the reuse line with unavailable
  // counts, and advice that is no array adds no lines.
  const std::pair<const char*, const char*> cases[] = {
      // No advice without others, and the reason a repository was not found.
      {R"({"workspace": "/w/a", "build_directory": null, "others": [], "advice": ["x"],
           "unavailable": {"worktrees": "not a git repository"}})",
       "Worktrees and other workspaces\n"
       "  this workspace: /w/a  (build directory unavailable)\n"
       "  Unavailable: not a git repository\n"
       "  No other worktree or recorded workspace found.\n"},
      {R"({"others": {"root": "/w/b"}, "unavailable": {"worktrees": 1}})",
       "Worktrees and other workspaces\n"
       "  this workspace:   (build directory unavailable)\n"
       "  No other worktree or recorded workspace found.\n"},
      {R"({"others": [{"same_repository": false}], "summary": null, "advice": "x"})",
       "Worktrees and other workspaces\n"
       "  this workspace:   (build directory unavailable)\n"
       "  WORKSPACE  SAME REPO  STATE  IDENTICAL UNITS  COMPILE TIME  BYTES\n"
       "             no                unavailable      unavailable   unavailable\n"
       "  potential cross-worktree reuse: unavailable unit(s), unavailable of compile time, unavailable stored "
       "twice\n"},
  };
  for (const auto& [document, text] : cases)
    EXPECT_EQ(render::worktrees_section_text(json::parse(document)), text) << document;
}

TEST(RemediationText, DamagedDocumentsKeepTheirShape) {
  // Each record is damaged in every way in turn. The plan must keep its header and end with the
  // empty line that closes a block. The patch-only text only has to be produced without failing.
  for (const auto& record : records())
    testing_support::for_each_damaged(record, [](const std::string& what, const json::value& damaged) {
      auto text = render::remediation_plan_text({damaged}, false);
      EXPECT_TRUE(text.starts_with("Remediation for ")) << what;
      EXPECT_TRUE(text.ends_with("\n\n")) << what;
      (void)render::remediation_plan_text({damaged}, true);
    });
  // The worktrees text must keep its title and the start of its workspace line.
  testing_support::for_each_damaged(json::parse(kWorktrees), [](const std::string& what, const json::value& damaged) {
    auto text = render::worktrees_section_text(damaged);
    EXPECT_TRUE(text.starts_with("Worktrees and other workspaces\n  this workspace: ")) << what;
  });
}

}  // namespace
