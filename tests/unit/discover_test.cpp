// What discovery learns without a toolchain: HEAD read from the repository's
// files, the version-control record from real git, the source snapshot, the
// workspace record of a metadata document, the toolchain record from
// stand-in programs and the machine record.

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "discover/discover.hpp"
#include "discover/git_head.hpp"
#include "discover/machine.hpp"
#include "discover/metadata.hpp"
#include "discover/snapshot.hpp"
#include "discover/toolchain.hpp"
#include "discover/vcs.hpp"
#include "discover/workspace.hpp"
#include "git_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/machine.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "toolchain/engine_report.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Fails the current test when the file cannot be written. Because it is an ASSERT inside a helper,
// only this helper returns and the calling test carries on.
void write(const fs::path& path, std::string_view text) { ASSERT_TRUE(util::write_bytes(path, text)); }

// A repository at `dir` with one commit on main holding a, b, c and d.
std::string committed_repo(const fs::path& dir) {
  for (const char* name : {"a", "b", "c", "d"}) write(dir / name, name);
  // The returned revision serves as the first commit's id in the tests below.
  return commit_all(dir);
}

// Checks read_git_head against repositories made by the real git, so each layout git actually
// produces is covered: loose refs, packed refs, linked worktrees and repositories without commits.
TEST(ReadGitHead, RealRepositories) {
  TempDir tmp;
  fs::path repo = tmp / "repo";
  std::string first = committed_repo(repo);
  fs::create_directories(repo / "sub/deeper");

  // From the root and from below it; before anything is packed.
  EXPECT_EQ(discover::read_git_head(repo), first);
  // The search must climb from a nested directory up to the repository root.
  EXPECT_EQ(discover::read_git_head(repo / "sub/deeper"), first);

  // A second commit on a branch that then lives only in packed-refs.
  write(repo / "a", "changed");
  git(repo, {"commit", "-qam", "second"});
  std::string second = git(repo, {"rev-parse", "HEAD"});
  // Packing with --prune deletes the loose ref file, so HEAD's branch can then only be found in
  // packed-refs.
  git(repo, {"pack-refs", "--all", "--prune"});
  // This guards the test itself: if the loose file stayed, the packed-refs path would go
  // unchecked.
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/main"));
  EXPECT_EQ(discover::read_git_head(repo), second);

  // A linked worktree on its own branch (loose in the common directory), and
  // one detached at the first commit.
  git(repo, {"worktree", "add", "-q", "-b", "side", (tmp / "side").string(), first});
  git(repo, {"worktree", "add", "-q", "--detach", (tmp / "detached").string(), first});
  EXPECT_EQ(discover::read_git_head(tmp / "side"), first);
  EXPECT_EQ(discover::read_git_head(tmp / "detached"), first);
  // Adding worktrees must not change what the main checkout reports.
  EXPECT_EQ(discover::read_git_head(repo), second);

  // A repository without commits has no HEAD revision.
  fs::create_directories(tmp / "empty");
  git(tmp / "empty", {"init", "-q"});
  // The branch named by HEAD has no ref yet, so there is no revision to report.
  EXPECT_EQ(discover::read_git_head(tmp / "empty"), std::nullopt);
}

TEST(ReadGitHead, HandWrittenRepositoryFiles) {
  // Three distinct 40-character ids, so the value returned shows which file was read.
  const std::string loose(40, 'a'), packed(40, 'b'), other(40, 'c');
  struct Case {
    const char* what;
    // Each file is written with its text before the case runs.
    std::map<std::string, std::string> files;  // relative to the temporary directory
    // The directory the search starts from.
    const char* from;
    // The revision expected, or nullopt when none should be found.
    std::optional<std::string> head;
  };
  const Case cases[] = {
      {"no blank after ref:",
       {{"r/.git/HEAD", "ref:refs/heads/main\n"}, {"r/.git/refs/heads/main", loose}},
       "r",
       loose},
      {"blanks and CRLF trimmed",
       {{"r/.git/HEAD", "ref:  refs/heads/main \r\n"}, {"r/.git/refs/heads/main", "  " + loose + "\r\n"}},
       "r",
       loose},
      {"detached", {{"r/.git/HEAD", loose + "\n"}}, "r", loose},
      {"packed, peeled line ignored",
       {{"r/.git/HEAD", "ref: refs/heads/main\n"},
        {"r/.git/packed-refs", "# pack-refs with: peeled\n" + packed + " refs/heads/main\n^" + other + "\n"}},
       "r",
       packed},
      // A branch whose name merely ends like HEAD's is another branch.
      {"packed, only the whole name",
       {{"r/.git/HEAD", "ref: refs/heads/main\n"},
        {"r/.git/packed-refs", other + " refs/heads/x/refs/heads/main\n" + packed + " refs/heads/main\n"}},
       "r",
       packed},
      {"branch without a commit", {{"r/.git/HEAD", "ref: refs/heads/main\n"}}, "r", std::nullopt},
      {"empty HEAD", {{"r/.git/HEAD", "\n"}}, "r", std::nullopt},
      // A worktree's own ref first, then the common directory's.
      {"worktree ref, own first",
       {{"wt/.git", "gitdir: ../r/.git/worktrees/wt\n"},
        {"r/.git/worktrees/wt/HEAD", "ref: refs/bisect/bad\n"},
        {"r/.git/worktrees/wt/commondir", "../..\n"},
        {"r/.git/worktrees/wt/refs/bisect/bad", other},
        {"r/.git/refs/bisect/bad", loose}},
       "wt",
       other},
      {"worktree ref, common directory",
       {{"wt/.git", "gitdir:../r/.git/worktrees/wt"},
        {"r/.git/worktrees/wt/HEAD", "ref: refs/heads/main\n"},
        {"r/.git/worktrees/wt/commondir", "../..\n"},
        {"r/.git/packed-refs", packed + " refs/heads/main\n"}},
       "wt",
       packed},
      // A .git file that names no git directory ends the search, even with a
      // repository above it.
      {"bad .git file", {{"r/.git/HEAD", loose}, {"r/inner/.git", "not a pointer\n"}}, "r/inner", std::nullopt},
      {"search goes up", {{"r/.git/HEAD", loose}, {"r/x/y/file", ""}}, "r/x/y", loose},
  };
  // Each case gets a fresh temporary directory, so no case sees another's files.
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& [name, text] : c.files) write(tmp / name, text);
    EXPECT_EQ(discover::read_git_head(tmp / c.from), c.head) << c.what;
  }
}

// Runs vcs_fingerprint with nothing left out unless paths are given.
json::object vcs(const fs::path& dir, std::vector<fs::path> leave_out = {}) {
  return discover::vcs_fingerprint(dir, leave_out);
}

TEST(VcsFingerprint, CleanDirtyDetachedAndWorktrees) {
  TempDir tmp;
  fs::path repo = tmp / "repo";
  std::string first = committed_repo(repo);
  // The absolute common git directory is the same for the main checkout and every linked worktree.
  std::string common = git(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});

  auto clean = vcs(repo);
  // Comparing compact JSON text checks the key order as well as the values, since boost::json
  // objects keep insertion order.
  EXPECT_EQ(util::json_compact(clean),
            util::json_compact(json::object{{"vcs", "git"},
                                            {"revision", first},
                                            {"dirty", false},
                                            {"dirty_files", 0},
                                            {"branch", "main"},
                                            {"repository_id", util::sha256_hex(common).substr(0, 16)},
                                            {"observed", "at analysis time"}}));

  // Three changed files and one untracked, asked from a subdirectory.
  for (const char* name : {"a", "b", "c"}) write(repo / name, "changed");
  write(repo / "sub/new", "new");
  auto dirty = vcs(repo / "sub");
  EXPECT_EQ(dirty["dirty"], json::value(true));
  EXPECT_EQ(dirty["dirty_files"], json::value(4u));

  // With no start point given, the side branch starts at the current HEAD. The commit that follows
  // moves it away from main's revision.
  git(repo, {"worktree", "add", "-q", "-b", "side", (tmp / "side").string()});
  write(tmp / "side/a", "side");
  git(tmp / "side", {"commit", "-qam", "side"});
  git(repo, {"worktree", "add", "-q", "--detach", (tmp / "detached").string(), first});
  auto side = vcs(tmp / "side");
  auto detached = vcs(tmp / "detached");
  EXPECT_EQ(side["branch"], json::value("side"));
  EXPECT_NE(side["revision"], json::value(clean["revision"]));
  // A detached worktree has no branch, which is reported as JSON null.
  EXPECT_EQ(detached["branch"], json::value(nullptr));
  EXPECT_EQ(detached["revision"], json::value(first));
  // The repository_id is derived from the common directory, so all worktrees share the main
  // checkout's id.
  EXPECT_EQ(side["repository_id"], json::value(clean["repository_id"]));
  EXPECT_EQ(detached["repository_id"], json::value(clean["repository_id"]));
}

// A git repository without commits and a directory outside git both fall back to the snapshot
// digest, so both must give the same record shape with one file counted.
TEST(VcsFingerprint, WithoutCommitsOrGitTheSnapshotStands) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  git(tmp / "empty", {"init", "-q"});
  write(tmp / "empty/src.rs", "fn main() {}");
  write(tmp / "plain/src.rs", "fn main() {}");
  for (const fs::path& dir : {tmp / "empty", tmp / "plain"}) {
    auto record = vcs(dir);
    auto snapshot = discover::workspace_snapshot_digest(dir, {});
    EXPECT_EQ(util::json_compact(record),
              util::json_compact(json::object{{"vcs", nullptr},
                                              {"revision", nullptr},
                                              {"dirty", nullptr},
                                              {"snapshot_digest", snapshot.digest},
                                              {"snapshot_files", 1},
                                              {"observed", "at analysis time"},
                                              {"unavailable",
                                               {{"revision", "not a git repository"},
                                                {"dirty", "no VCS; compare snapshot_digest between runs instead"}}}}))
        << dir;
  }
  // A git that cannot start is no repository either.
  ScopedEnv no_path("PATH", "/nonexistent");
  // A git that fails to start yields nullopt, not an error string.
  EXPECT_EQ(discover::run_git(tmp / "empty", {"status"}), std::nullopt);
  EXPECT_EQ(vcs(tmp / "plain")["vcs"], json::value(nullptr));
}

// Asking git about a tree whose files look touched must not rewrite the
// index: a user's git running meanwhile would fail on its lock.
TEST(VcsFingerprint, LeavesTheIndexAlone) {
  // Reading the index before and after shows whether git replaced the index file.
  TempDir tmp;
  fs::path repo = tmp / "repo";
  committed_repo(repo);
  auto index_identity = [&] { return platform::file_identity(repo / ".git/index")->index; };
  // Moving the modification time 100 s ahead makes git's cached stat data stale without changing
  // any content, which is the case where a refreshing status would rewrite the index.
  auto touch = [&] { fs::last_write_time(repo / "a", fs::last_write_time(repo / "a") + std::chrono::seconds(100)); };
  touch();
  auto before = index_identity();
  // The tree is still clean by content, and the fingerprint must see that without refreshing the
  // index.
  EXPECT_EQ(vcs(repo)["dirty"], json::value(false));
  EXPECT_EQ(index_identity(), before);
  // The same question without the setting rewrites it: the fixture provokes
  // the write it checks against.
  git(repo, {"status", "--porcelain"});
  EXPECT_NE(index_identity(), before);
}

// Builds a two-file workspace, then adds things that must not count: version-control and tool
// directories, a CACHEDIR.TAG-tagged directory, an excluded target directory and symbolic links.
// After each step it checks the digest and the file count.
TEST(SnapshotDigest, WhatCountsAndWhatIsLeftOut) {
  TempDir tmp;
  fs::path root = tmp / "ws";
  write(root / "Cargo.toml", "[package]");
  write(root / "src/lib.rs", "pub fn f() {}");
  auto base = discover::workspace_snapshot_digest(root, {root / "target"});
  // Only Cargo.toml and src/lib.rs count.
  EXPECT_EQ(base.files, 2u);
  // The digest is 32 hex characters.
  EXPECT_EQ(base.digest.size(), 32u);

  // None of these is part of the source.
  write(root / ".git/HEAD", "x");
  write(root / ".zelko/config.toml", "x");
  write(root / "build-out/CACHEDIR.TAG", "Signature");
  write(root / "build-out/obj.o", "x");
  write(root / "target/debug/app", "x");
  fs::create_directory_symlink(root / "src", root / "linked-dir");
  fs::create_symlink(root / "Cargo.toml", root / "linked-file");
  // The left-out path matches in canonical form, given through a link.
  fs::create_directory_symlink(root, tmp / "alias");
  // The excluded path is given through a link to the root, and it must still match the real target
  // directory once both are made canonical.
  EXPECT_EQ(discover::workspace_snapshot_digest(root, {tmp / "alias/target"}).digest, base.digest);
  // Without the exclusion, target/debug/app counts and the digest changes.
  EXPECT_NE(discover::workspace_snapshot_digest(root, {}).digest, base.digest);

  // The root is walked even when it is tagged; reached through a link it
  // gives the same lines.
  write(root / "CACHEDIR.TAG", "Signature");
  // A tag in the root itself does not skip the walk. The three files counted are Cargo.toml,
  // src/lib.rs and the tag file.
  auto tagged = discover::workspace_snapshot_digest(tmp / "alias", {root / "target"});
  EXPECT_EQ(tagged.files, 3u);

  // A new modification time alone changes the digest; so does a new file.
  fs::remove(root / "CACHEDIR.TAG");
  fs::last_write_time(root / "src/lib.rs", fs::last_write_time(root / "src/lib.rs") + std::chrono::seconds(5));
  auto touched = discover::workspace_snapshot_digest(root, {root / "target"});
  // The file count is back to 2, so the changed digest can come only from the new modification
  // time.
  EXPECT_EQ(touched.files, 2u);
  EXPECT_NE(touched.digest, base.digest);

  // A missing root is an empty tree.
  auto missing = discover::workspace_snapshot_digest(tmp / "missing", {});
  EXPECT_EQ(missing.files, 0u);
  // No lines at all give the digest of an empty list.
  EXPECT_EQ(missing.digest, util::short_digest({}));
}

// Rebuilds the expected snapshot by hand: each file becomes a line of relative path, size and
// modification time in nanoseconds, separated by tabs. For example "b/x" becomes "b/x\t5\t"
// followed by its time. The lines go in path order, "a" before "b/x".
TEST(SnapshotDigest, LinesAreNameSizeAndTime) {
  TempDir tmp;
  // The root is canonical so the stats taken here are of the same paths the walk sees.
  fs::path root = util::canonical_or_given(tmp.path());
  write(root / "b/x", "12345");
  write(root / "a", "");
  std::vector<std::string> lines;
  for (const char* name : {"a", "b/x"}) {
    auto stat = platform::stat_path(root / name, false);
    lines.push_back(fmt::format("{}\t{}\t{}", name, stat->size, stat->mtime_ns));
  }
  EXPECT_EQ(discover::workspace_snapshot_digest(root, {}).digest,
            util::short_digest(std::span<const std::string>(lines)));
}

// Matches the form of the manifest and lockfile digests: "sha256:" followed by the first 32 hex
// characters.
std::string digest_of(std::string_view text) { return "sha256:" + util::sha256_hex(text).substr(0, 32); }

TEST(WorkspaceFingerprint, RecordsOfMetadataDocuments) {
  TempDir tmp, elsewhere;
  // The root is canonical so the paths written into the metadata match the root the fingerprint
  // compares them against.
  fs::path root = util::canonical_or_given(tmp.path());
  std::string r = root.string();
  write(root / "Cargo.toml", "root");
  write(root / "b/Cargo.toml", "bee");
  write(root / "a/Cargo.toml", "ay");
  write(root / "Cargo.lock", "lock");
  write(elsewhere / "Cargo.toml", "out");
  // A manifest outside the workspace root, used to show that such paths stay absolute.
  std::string out = (elsewhere / "Cargo.toml").string();

  auto package = [](std::string id, std::string manifest) {
    return json::object{{"id", std::move(id)}, {"manifest_path", std::move(manifest)}};
  };
  struct Case {
    const char* what;
    json::value metadata;
    // Shown relative to the root when inside it, absolute otherwise.
    std::vector<std::string> manifests;  // the shown paths, in order
    std::uint64_t members;
    // True when no member package owns the root manifest.
    bool is_virtual;
    // Expected build_directory, or null for JSON null.
    const char* build_directory;
  };
  const Case cases[] = {
      // Member manifests follow `packages`, not `workspace_members`; the root
      // package is listed once, first; a manifest outside the root shows whole.
      {"root package and members",
       json::object{
           {"workspace_root", r},
           {"workspace_members", {"b-id", "root-id", "a-id", "out-id"}},
           {"packages",
            {package("a-id", r + "/a/Cargo.toml"), package("root-id", r + "/Cargo.toml"),
             package("b-id", r + "/b/Cargo.toml"), package("dep", r + "/dep/Cargo.toml"), package("out-id", out)}},
           {"target_directory", "/t"},
           {"build_directory", "/b"},
           {"version", 1}},
       {"Cargo.toml", "a/Cargo.toml", "b/Cargo.toml", out},
       4,
       false,
       "/b"},
      // A deleted member manifest is left out but still counted; elements that
      // are not text are neither.
      {"virtual, a manifest gone",
       json::object{{"workspace_root", r},
                    {"workspace_members", {"a-id", "gone-id", 7}},
                    {"packages", {package("a-id", r + "/a/Cargo.toml"), package("gone-id", r + "/gone/Cargo.toml")}},
                    {"target_directory", "/t"}},
       {"Cargo.toml", "a/Cargo.toml"},
       2,
       true,
       "/t"},
      {"no packages",
       json::object{{"workspace_root", r}, {"workspace_members", "x"}},
       {"Cargo.toml"},
       0,
       true,
       nullptr},
  };
  // The text written to each manifest, looked up by its shown path.
  const std::map<std::string, std::string> contents = {
      {"Cargo.toml", "root"}, {"a/Cargo.toml", "ay"}, {"b/Cargo.toml", "bee"}, {out, "out"}};
  for (const auto& c : cases) {
    auto record = discover::workspace_fingerprint(c.metadata);
    json::object digests;
    std::vector<std::string> lines;
    // Each shown manifest gets a "path=digest" line in output order, and manifest_digest is the
    // short digest of those lines.
    for (const auto& shown : c.manifests) {
      digests[shown] = digest_of(contents.at(shown));
      lines.push_back(shown + "=" + digest_of(contents.at(shown)));
    }
    // The keys must appear in exactly this order.
    std::vector<std::string> names;
    for (const auto& [name, _] : record) names.emplace_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"id", "root", "members", "member_ids", "virtual", "manifest_digests",
                                        "manifest_digest", "lockfile_digest", "target_directory", "build_directory"}))
        << c.what;
    EXPECT_EQ(record["id"], json::value("sha256:" + store::workspace_id(root))) << c.what;
    // "sha256:" is 7 characters, so the workspace id part is 16.
    EXPECT_EQ(record["id"].get_string().size(), 23u);
    EXPECT_EQ(record["root"], json::value(r)) << c.what;
    EXPECT_EQ(record["members"], json::value(c.members)) << c.what;
    EXPECT_EQ(record["member_ids"].get_array().size(), c.members) << c.what;
    EXPECT_EQ(record["virtual"], json::value(c.is_virtual)) << c.what;
    EXPECT_EQ(util::json_compact(record["manifest_digests"]), util::json_compact(digests)) << c.what;
    EXPECT_EQ(record["manifest_digest"], json::value(util::short_digest(std::span<const std::string>(lines))))
        << c.what;
    // Every case has the same root and so reads the same Cargo.lock, whose text is "lock".
    EXPECT_EQ(record["lockfile_digest"], json::value(digest_of("lock"))) << c.what;
    if (c.build_directory)
      EXPECT_EQ(record["build_directory"], json::value(c.build_directory)) << c.what;
    else
      EXPECT_EQ(record["build_directory"], json::value(nullptr)) << c.what;
  }

  // Without a root, no file of this process's directory is read as the
  // workspace's.
  auto rootless = discover::workspace_fingerprint(json::object{{"workspace_members", json::array{}}});
  EXPECT_EQ(rootless["root"], json::value(""));
  EXPECT_TRUE(rootless["manifest_digests"].get_object().empty());
  EXPECT_EQ(rootless["lockfile_digest"], json::value(nullptr));
  EXPECT_EQ(rootless["target_directory"], json::value(nullptr));
  // A file that cannot be read gives nullopt.
  EXPECT_EQ(discover::file_digest(root / "missing"), std::nullopt);
}

TEST(CargoMetadata, ParsingAndTheCommandLine) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // Only the integer 1 is accepted as the format version. The float 1.0, the string "1", 2, a
  // missing version and a document that is not an object are all rejected, and the message shows
  // the version as JSON text, null when absent.
  const Case cases[] = {
      {" {\"version\":1,\"packages\":[]}\n", std::nullopt},
      {"{\"version\":1.0}", "unsupported cargo metadata format version 1.0"},
      {"{\"version\":\"1\"}", "unsupported cargo metadata format version \"1\""},
      {"{\"version\":2}", "unsupported cargo metadata format version 2"},
      {"{\"packages\":[]}", "unsupported cargo metadata format version null"},
      {"[1]", "unsupported cargo metadata format version null"},
  };
  for (const auto& c : cases) {
    auto parsed = discover::parse_cargo_metadata(c.text);
    if (c.error)
      EXPECT_EQ(parsed ? "" : parsed.error().message, *c.error) << c.text;
    else
      EXPECT_TRUE(parsed) << c.text;
  }
  // Empty input, trailing text after the object and a truncated object cannot be parsed, and are
  // reported as unreadable rather than as a version problem.
  for (const char* broken : {"", "{\"version\":1} x", "{\"version\":"}) {
    auto parsed = discover::parse_cargo_metadata(broken);
    ASSERT_FALSE(parsed) << broken;
    EXPECT_TRUE(parsed.error().message.starts_with("unreadable cargo metadata: ")) << parsed.error().message;
  }

  using Args = std::vector<std::string>;
  platform::Command cargo("cargo", {"+sys"});
  // The command's own leading arguments such as "+sys" stay first, then "metadata --format-version
  // 1", then the extra arguments. --manifest-path is added last, and only when a path is given.
  EXPECT_EQ(discover::metadata_command(cargo, {"--locked", "--offline"}, std::nullopt).args,
            (Args{"+sys", "metadata", "--format-version", "1", "--locked", "--offline"}));
  EXPECT_EQ(discover::metadata_command(platform::Command("cargo"), {"--no-deps"}, fs::path("/w/Cargo.toml")).args,
            (Args{"metadata", "--format-version", "1", "--no-deps", "--manifest-path", "/w/Cargo.toml"}));
}

TEST(DiscoverRunCaptured, OutputOrTheReasonItFailed) {
  auto sh = [](std::string script) { return platform::Command("/bin/sh", {"-c", std::move(script)}); };
  struct Case {
    platform::Command command;
    std::string expected;
    bool ok;
  };
  // On success stdout comes back untouched, spaces and newline included, and stderr is ignored. An
  // invalid byte 0xFF becomes the UTF-8 replacement character.
  const Case cases[] = {
      {sh("printf ' out \\n'; echo noise >&2"), " out \n", true},
      {sh("printf '\\377'"), "\xEF\xBF\xBD", true},
      {sh("printf '\\n  \\n  error: first  \\nsecond\\n' >&2; exit 3"), "error: first", false},
      // Cargo warns first, then says why it failed.
      {sh("printf 'warning: unused key\\nerror[E0001]: why\\nerror: later\\n' >&2; exit 101"), "error[E0001]: why",
       false},
      {sh("echo out; exit 1"), "command failed", false},
      {platform::Command("/nonexistent/c\"argo"), "could not run \"/nonexistent/c\\\"argo\": No such file or directory",
       false},
  };
  for (const auto& c : cases) {
    auto result = discover::run_captured(c.command);
    EXPECT_EQ(result.has_value(), c.ok) << c.expected;
    EXPECT_EQ(result ? *result : result.error().message, c.expected);
  }
}

// A stand-in toolchain directory: `rustc` and `cargo` scripts that answer as
// told and count their runs in `runs`.
struct FakeToolchain {
  // Owns the directory, and with it the scripts and the run log.
  TempDir dir;
  fs::path rustc = dir / "bin/rustc";

  FakeToolchain(const std::string& cargo_script, const std::string& rustc_script) {
    write_script("cargo", cargo_script);
    write_script("rustc", rustc_script);
  }
  void write_script(const std::string& name, const std::string& body) {
    // Each script appends its own name to the runs file before running its body, so every run adds
    // one line.
    write(dir / ("bin/" + name), "#!/bin/sh\necho " + name + " >> '" + (dir / "runs").string() + "'\n" + body + "\n");
    // The owner may read, write and run the script.
    fs::permissions(dir / ("bin/" + name), fs::perms::owner_all);
  }
  // Counts the lines in the runs file, one per script run.
  std::size_t runs() const {
    std::ifstream in(dir / "runs");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
};

const std::string kStableCargo = "echo 'cargo 1.90.0 (840b83a10 2025-07-30)'";
// The first line ends in CRLF, and the expected rustc_version below shows the carriage return
// trimmed.
const std::string kRustcVv =
    "printf 'rustc 1.90.0 (1159e78c4 2025-09-14)\\r\\nbinary: rustc\\ncommit-hash: 1159e78c4\\n"
    "host: x86_64-unknown-linux-gnu\\nrelease: 1.90.0\\nLLVM version: 20.1.8\\n'";

TEST(ToolchainFingerprint, RecordsOfTheObservedCompiler) {
  struct Case {
    const char* what;
    std::string cargo, rustc;
    json::object expected;
  };
  const json::array stable_caps = {"cargo_metadata_v1", "cargo_json_messages", "rustc_wrapper",
                                   "rustc_workspace_wrapper"};
  json::array nightly_caps = stable_caps;
  // A nightly toolchain adds two capabilities after the stable ones.
  nightly_caps.insert(nightly_caps.end(), {"nightly_unit_graph", "nightly_build_analysis"});
  const std::string source = "rustc path observed by the wrapper";
  const Case cases[] = {
      {"stable",
       kStableCargo,
       kRustcVv,
       {{"cargo_version", "cargo 1.90.0 (840b83a10 2025-07-30)"},
        {"rustc_version", "rustc 1.90.0 (1159e78c4 2025-09-14)"},
        {"rustc_release", "1.90.0"},
        {"rustc_commit", "1159e78c4"},
        {"llvm_version", "20.1.8"},
        {"host", "x86_64-unknown-linux-gnu"},
        {"channel", "stable-or-beta"},
        {"capabilities", stable_caps},
        {"source", source},
        {"unavailable", json::object{}}}},
      // No LLVM line; an empty value after a prefix is a value.
      {"nightly",
       "echo '  cargo 1.92.0-nightly (abc 2025-10-01)  '",
       "printf 'rustc 1.92.0-nightly\\nrelease: \\n'",
       {{"cargo_version", "cargo 1.92.0-nightly (abc 2025-10-01)"},
        {"rustc_version", "rustc 1.92.0-nightly"},
        {"rustc_release", ""},
        {"rustc_commit", nullptr},
        {"llvm_version", nullptr},
        {"host", nullptr},
        {"channel", "nightly"},
        {"capabilities", nightly_caps},
        {"source", source},
        {"unavailable", json::object{}}}},
      {"cargo fails",
       "echo 'error: no cargo here' >&2; exit 1",
       kRustcVv,
       {{"cargo_version", nullptr},
        {"rustc_version", "rustc 1.90.0 (1159e78c4 2025-09-14)"},
        {"rustc_release", "1.90.0"},
        {"rustc_commit", "1159e78c4"},
        {"llvm_version", "20.1.8"},
        {"host", "x86_64-unknown-linux-gnu"},
        {"channel", "stable-or-beta"},
        {"capabilities", json::array{}},
        {"source", source},
        {"unavailable", {{"cargo_version", "error: no cargo here"}}}}},
      {"rustc fails",
       kStableCargo,
       "exit 101",
       {{"cargo_version", "cargo 1.90.0 (840b83a10 2025-07-30)"},
        {"rustc_version", nullptr},
        {"rustc_release", nullptr},
        {"rustc_commit", nullptr},
        {"llvm_version", nullptr},
        {"host", nullptr},
        {"channel", "stable-or-beta"},
        {"capabilities", stable_caps},
        {"source", source},
        {"unavailable", {{"rustc_version", "command failed"}}}}},
  };
  TempDir home;
  // A layout that has no cache, so every call here runs the scripts.
  const auto layout = util::Layout::without_cache(home.path(), "not used");
  engine::SilentReport report;
  for (const auto& c : cases) {
    FakeToolchain fake(c.cargo, c.rustc);
    auto record = discover::toolchain_fingerprint(layout, util::process_environment(), config::builtin_defaults(),
                                                  fake.dir.path(), std::nullopt, fake.rustc, report);
    EXPECT_EQ(util::json_compact(record), util::json_compact(c.expected)) << c.what;
  }
}

// Checks that toolchain_fingerprint_cached runs cargo and rustc once per toolchain name and reuses
// the record for later requests with the same name.
TEST(ToolchainFingerprint, TheMemoAsksEachCompilerOnce) {
  FakeToolchain fake(kStableCargo, kRustcVv);
  TempDir home;
  const auto layout = util::Layout::without_cache(home.path(), "not used");
  const auto settings = config::builtin_defaults();
  engine::SilentReport report;
  const util::Environment env = util::process_environment();
  auto ask = [&](std::optional<std::string> toolchain) {
    return discover::toolchain_fingerprint_cached(layout, env, settings, fake.dir.path(), toolchain, fake.rustc,
                                                  report);
  };
  auto first = ask("t1");
  EXPECT_EQ(fake.runs(), 2u);  // cargo -V and rustc -vV
  // The same name returns the remembered record without running either script again.
  EXPECT_EQ(ask("t1"), first);
  EXPECT_EQ(fake.runs(), 2u);
  // Another toolchain name is another question; then that is remembered too.
  ask(std::nullopt);
  ask(std::nullopt);
  // The unnamed toolchain is a separate entry: two more runs for the first request, none for the
  // second, 4 in all.
  EXPECT_EQ(fake.runs(), 4u);
  // Without the memo every request asks again.
  discover::toolchain_fingerprint(layout, env, settings, fake.dir.path(), "t1", fake.rustc, report);
  // The uncached call runs both scripts again, bringing the total to 6 even though "t1" is
  // remembered.
  EXPECT_EQ(fake.runs(), 6u);
}

TEST(MachineFingerprint, PlatformFactsAndClass) {
  auto cpus = platform::available_processors();
  ASSERT_TRUE(cpus);
  {
    // PROCESSOR_IDENTIFIER supplies the CPU model and CI=true sets the ci flag, so the record
    // depends only on this environment and the platform.
    const util::Environment env({{"PROCESSOR_IDENTIFIER", "Family 6 Model 1"}, {"CI", "true"}});
    // With no build directory, the filesystem is unavailable.
    auto record = discover::machine_fingerprint(std::nullopt, env);
    const std::string cpus_text = std::to_string(*cpus);
    EXPECT_EQ(
        util::json_compact(record),
        util::json_compact(json::object{
            {"os", "linux"},
            {"arch", platform::arch_name()},
            {"cpu_model", "Family 6 Model 1"},
            {"logical_cpus", *cpus},
            {"memory_bytes", nullptr},
            {"filesystem", nullptr},
            {"ci", true},
            {"class",
             util::short_digest({"linux", platform::arch_name(), "Family 6 Model 1", cpus_text, ""}).substr(0, 12)},
            {"unavailable",
             {{"memory_bytes", "not exposed on this platform"},
              {"filesystem", "build directory unknown or filesystem type not exposed"}}}}));
  }
  // Without the variable the system's own model names the processor.
  auto record = discover::machine_fingerprint(fs::path("/some/build"), util::Environment());
  auto model = platform::cpu_model();
  if (model) {
    EXPECT_EQ(record["cpu_model"], json::value(*model));
    EXPECT_FALSE(record["unavailable"].as_object().contains("cpu_model"));
  } else {
    EXPECT_EQ(record["cpu_model"], json::value(nullptr));
    // When the platform gives no model, cpu_model is the first key under unavailable.
    EXPECT_EQ(record["unavailable"].as_object().begin()->key(), "cpu_model");
  }
  std::string cls(record["class"].as_string());
  // The class is always 12 lowercase hex characters, whatever the model.
  EXPECT_EQ(cls.size(), 12u);
  EXPECT_EQ(cls.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
