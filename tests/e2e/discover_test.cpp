// Discovery against the machine's real stable toolchain: Cargo's metadata
// locked and offline or without its dependency graph, the toolchain record,
// and `zelko inspect` as the user runs it.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cache_fixture.hpp"
#include "cargo_fixture.hpp"
#include "discover/metadata.hpp"
#include "discover/toolchain.hpp"
#include "discover/workspace.hpp"
#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "rustup_stable.hpp"
#include "toolchain/engine_report.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// A linked home asked from this process, with the environment its commands
// get.
struct InProcess {
  // Null when no linked home with a stable toolchain could be made; every test checks it and skips
  // before `layout` or `metadata` is touched.
  std::unique_ptr<Home> home = linked_sys_home();
  // Filled only when `home` exists, with the cache directory placed under the home at "cache".
  std::optional<util::Layout> layout;
  config::EffectiveSettings settings = config::builtin_defaults();
  engine::SilentReport report;
  // These four variables are set or cleared while the object lives, so Cargo runs offline and no
  // toolchain or target directory from the caller's environment steers discovery.
  ScopedEnv offline{"CARGO_NET_OFFLINE", "true"};
  ScopedEnv no_toolchain{"RUSTUP_TOOLCHAIN", std::nullopt};
  ScopedEnv no_target{"CARGO_TARGET_DIR", std::nullopt};
  ScopedEnv no_build_target{"CARGO_BUILD_TARGET_DIR", std::nullopt};

  // The layout depends on the home path, so it cannot be a default member initializer like the
  // others.
  InProcess() {
    if (home) layout = util::Layout::with_cache(home->home.path(), home->home / "cache");
  }
  // Passes the process environment as changed by the `ScopedEnv` members, the built-in settings
  // and the silent report. `toolchain` and `manifest` stay unset unless a case names them.
  util::Result<discover::CargoMetadata> metadata(const fs::path& dir, std::optional<std::string> toolchain = {},
                                                 std::optional<fs::path> manifest = {}) {
    return discover::cargo_metadata(*layout, util::process_environment(), settings, dir, toolchain, manifest, report);
  }
};

// Sorted so that comparisons do not depend on the order in which Cargo lists packages.
std::vector<std::string> package_names(const json::value& document) {
  std::vector<std::string> names;
  for (const auto& package : document.at("packages").as_array()) names.emplace_back(package.at("name").as_string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DiscoverCargoMetadata, LockedOfflineThenWithoutTheGraph) {
  InProcess p;
  if (!p.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path& ws = p.home->ws;
  write_files(ws, three_clean_crates());
  // The lock file must exist before the locked run can give the whole graph.
  ASSERT_EQ(run_cargo(ws, {"generate-lockfile", "--offline"}).code, 0);
  // Kept so that the lock file can later be shown unchanged after the partial run.
  const std::string lock = platform::read_file(ws / "Cargo.lock").value();

  // The lock file fits: the whole graph, asked from the workspace or by its
  // manifest from elsewhere, with the toolchain named or chosen.
  using Names = std::vector<std::string>;
  // There are three ways to reach the same workspace: from its root, from a member directory with
  // the linked "sys" toolchain named, and from an unrelated directory by manifest path. Each must
  // report the same root and all three packages.
  for (auto [dir, toolchain, manifest] :
       {std::tuple<fs::path, std::optional<std::string>, std::optional<fs::path>>{ws, std::nullopt, std::nullopt},
        {ws / "app", "sys", std::nullopt},
        {p.home->work.path(), std::nullopt, ws / "Cargo.toml"}}) {
    auto full = p.metadata(dir, toolchain, manifest);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_TRUE(full->full_graph);
    EXPECT_EQ(full->note, std::nullopt);
    EXPECT_TRUE(full->document.at("resolve").is_object());
    EXPECT_EQ(package_names(full->document), (Names{"app", "helper", "util"}));
    EXPECT_EQ(full->document.at("workspace_root"), json::value(ws.string()));
  }

  // A new member the lock file does not know: locked, Cargo refuses; the
  // workspace's own packages are still read, and the lock file stays as it was.
  // The manifest draws a warning ahead of Cargo's error: the note gives the error.
  write_files(ws, {{"Cargo.toml", "[workspace]\nmembers = [\"app\", \"util\", \"helper\", \"extra\"]\n"},
                   {"extra/Cargo.toml", lib_manifest("extra")},
                   {"extra/src/lib.rs", ""}});
  // "extra" is not in the lock file, so the locked run fails and the result falls back to the
  // workspace's packages without `resolve`.
  auto partial = p.metadata(ws);
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_FALSE(partial->full_graph);
  ASSERT_TRUE(partial->note);
  EXPECT_TRUE(partial->note->starts_with("dependency graph not available offline with the current lockfile: error: "))
      << *partial->note;
  EXPECT_NE(partial->note->find("--locked"), std::string::npos) << *partial->note;
  EXPECT_EQ(partial->document.at("resolve"), json::value(nullptr));
  // The new member is listed even though the graph is missing.
  EXPECT_EQ(package_names(partial->document), (Names{"app", "extra", "helper", "util"}));
  // The fallback must not rewrite the lock file.
  EXPECT_EQ(platform::read_file(ws / "Cargo.lock").value(), lock);
  // The root manifest holds only `[workspace]`, so the workspace is virtual. There are five
  // manifest digests: the root's and one for each of the four members.
  auto record = discover::workspace_fingerprint(partial->document);
  EXPECT_EQ(record["members"], json::value(4u));
  EXPECT_EQ(record["virtual"], json::value(true));
  EXPECT_EQ(record["lockfile_digest"], json::value(*discover::file_digest(ws / "Cargo.lock")));
  EXPECT_EQ(record["manifest_digests"].as_object().size(), 5u);

  // Both runs fail on a broken manifest: the error is the second run's.
  write_files(ws, {{"extra/Cargo.toml", "[package\n"}});
  // An unclosed table header breaks the manifest, so both runs fail.
  auto broken = p.metadata(ws);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("error: ")) << broken.error().message;
  // The failure is passed through as Cargo's error, not wrapped in the dependency-graph note.
  EXPECT_EQ(broken.error().message.find("dependency graph"), std::string::npos);

  // An engine that cannot be opened is the error as the engine gave it.
  auto unknown = p.metadata(ws, "nope");
  // "nope" names no toolchain, so the engine's own message comes back as the error.
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("no toolchain is named `nope`"), std::string::npos) << unknown.error().message;
}

// Debian's crates vendored where Cargo keeps downloaded ones: a registry
// graph read offline.
TEST(DiscoverCargoMetadata, RegistryDependenciesOffline) {
  InProcess p;
  if (!p.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Writes a workspace whose registry crates come from the home's cache, so no network is needed.
  write_cache_workspace(p.home->ws, p.home->home.path());
  ASSERT_EQ(run_cargo(p.home->ws, {"generate-lockfile", "--offline"}).code, 0);
  auto full = p.metadata(p.home->ws);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(full->full_graph);
  auto names = package_names(full->document);
  // Only presence is checked, so other packages in the graph do not fail the test.
  for (const char* name : {"app", "gen", "paste", "typenum"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// A nonzero exit is recorded as a test failure, but stdout is still returned so later checks can
// report on it.
std::string output_of(const fs::path& program, std::vector<std::string> args) {
  auto r = run(platform::Command(program.string(), std::move(args)));
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(DiscoverToolchain, TheMachinesStableToolchain) {
  InProcess p;
  if (!p.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(p.home->ws, three_clean_crates());
  fs::path stable = *rustup_stable();
  std::string cargo_v(util::trim(output_of(stable / "bin/cargo", {"-V"})));
  std::string rustc_vv = output_of(stable / "bin/rustc", {"-vV"});
  // Everything before the first newline, the same as when no newline exists, since `npos` then
  // takes the whole string.
  std::string first_line = rustc_vv.substr(0, rustc_vv.find('\n'));
  // Returns the rest of the first line that starts with `prefix`, or an empty string if none does.
  // For example, "release: X" with prefix "release: " gives "X".
  auto value_after = [&](std::string_view prefix) {
    for (auto line : util::split_lines(rustc_vv))
      if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    return std::string();
  };

  // Every case shares the same layout, environment, settings and workspace directory; only the
  // named toolchain and the compiler path vary.
  auto ask = [&](std::optional<std::string> toolchain, std::optional<fs::path> compiler) {
    return discover::toolchain_fingerprint_cached(*p.layout, util::process_environment(), p.settings, p.home->ws,
                                                  toolchain, compiler, p.report);
  };
  // These two strings are the only values of `source`: an absolute compiler path that exists gives
  // `observed`, and every other case gives `selected`.
  const std::string observed = "rustc path observed by the wrapper";
  const std::string selected = "toolchain selected for the working directory at analysis time";
  struct Case {
    std::optional<std::string> toolchain;
    std::optional<fs::path> compiler;
    std::string source;
  };
  // The absolute `stable/bin/rustc` path is the only case taken as observed; a relative path or a
  // missing file falls back to selection.
  const Case cases[] = {
      {std::nullopt, std::nullopt, selected},
      {"sys", std::nullopt, selected},
      {std::nullopt, stable / "bin/rustc", observed},
      // A compiler path that is relative, or names no file, falls back.
      {std::nullopt, fs::path("bin/rustc"), selected},
      {"sys", stable / "bin/no-such-rustc", selected},
  };
  // Every case resolves to the same stable toolchain, so the versions, host and capability count
  // must match what the programs printed themselves.
  for (const auto& c : cases) {
    auto record = ask(c.toolchain, c.compiler);
    std::string what = c.compiler.value_or("-").string() + " " + c.toolchain.value_or("-");
    EXPECT_EQ(record["cargo_version"], json::value(cargo_v)) << what;
    EXPECT_EQ(record["rustc_version"], json::value(first_line)) << what;
    EXPECT_EQ(record["rustc_release"], json::value(value_after("release: "))) << what;
    EXPECT_EQ(record["rustc_commit"], json::value(value_after("commit-hash: "))) << what;
    EXPECT_EQ(record["llvm_version"], json::value(value_after("LLVM version: "))) << what;
    EXPECT_EQ(record["host"], json::value(toolchain::default_host())) << what;
    EXPECT_EQ(record["channel"], json::value("stable-or-beta")) << what;
    EXPECT_EQ(record["capabilities"].as_array().size(), 4u) << what;
    EXPECT_EQ(record["source"], json::value(c.source)) << what;
    EXPECT_TRUE(record["unavailable"].as_object().empty()) << what;
  }

  // A toolchain that cannot be opened leaves both programs unasked, with the
  // engine's reason.
  auto unknown = ask("nope", std::nullopt);
  // With no toolchain, neither program is run, so the versions are null and the capabilities list
  // is empty.
  EXPECT_EQ(unknown["cargo_version"], json::value(nullptr));
  EXPECT_EQ(unknown["rustc_version"], json::value(nullptr));
  EXPECT_TRUE(unknown["capabilities"].as_array().empty());
  const auto& reasons = unknown["unavailable"].as_object();
  // Exactly two reasons, one for each program, holding the same text that names the toolchain.
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons.at("cargo_version"), reasons.at("rustc_version"));
  EXPECT_NE(std::string(reasons.at("cargo_version").as_string()).find("`nope`"), std::string::npos);
}

// Expects exit 0, then parses stdout; `json::parse` throws if the output is not JSON.
json::value inspect_json(const Home& h, const fs::path& cwd) {
  auto r = h.zelko({"inspect", "--format", "json"}, cwd);
  EXPECT_EQ(r.code, 0) << r.err;
  return json::parse(r.out);
}

TEST(Inspect, AGitWorkspaceWhoseLockFileNeedsAnUpdate) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, three_clean_crates());
  ASSERT_EQ(run_cargo(h->ws, {"generate-lockfile", "--offline"}).code, 0);
  // `target/` is ignored, so a later build or metadata run does not count as a dirty path.
  write_files(h->ws, {{".gitignore", "target/\n"}});
  std::string revision = commit_all(h->ws);
  // This edit after the commit is the single dirty file. Its new dependency on `util` is not in
  // the lock file, which makes the graph unavailable offline.
  write_files(h->ws, {{"app/Cargo.toml", lib_manifest("app", "util = { path = \"../util\" }\n")}});

  // Started from a subdirectory of a member, so the workspace is found by walking up.
  auto document = inspect_json(*h, h->ws / "app/src");
  std::vector<std::string> members;
  // Checks the top-level keys in the order they appear in the output.
  for (const auto& [name, _] : document.as_object()) members.emplace_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"schema_version", "workspace", "source", "toolchain", "environment",
                                               "unavailable"}));
  EXPECT_EQ(document.at("schema_version"), json::value("1.0"));
  // Paths shown as their placeholders.
  EXPECT_EQ(document.at_pointer("/workspace/root"), json::value("$WORKSPACE"));
  // Three members: app, helper and util.
  EXPECT_EQ(document.at_pointer("/workspace/members"), json::value(3u));
  EXPECT_EQ(document.at_pointer("/source/revision"), json::value(revision));
  EXPECT_EQ(document.at_pointer("/source/dirty_files"), json::value(1u));
  EXPECT_EQ(document.at_pointer("/source/branch"), json::value("main"));
  EXPECT_EQ(document.at_pointer("/toolchain/source"),
            json::value("toolchain selected for the working directory at analysis time"));
  EXPECT_EQ(document.at_pointer("/environment/machine/os"), json::value("linux"));
  const auto& graph = document.at_pointer("/unavailable/dependency_graph");
  EXPECT_TRUE(std::string(graph.as_string())
                  .starts_with("dependency graph not available offline with the current lockfile: error: "))
      << graph;

  // The text shows the same facts.
  auto text = h->zelko({"inspect"});
  // Text output shows the real workspace path, where the JSON shows the `$WORKSPACE` placeholder.
  ASSERT_EQ(text.code, 0) << text.err;
  auto lines = util::split_lines(text.out);
  // Each line must appear exactly once; the column padding is part of what is checked.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  source          git " + revision + " (dirty: 1 path(s))"), 1)
      << text.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  root            " + h->ws.string()), 1) << text.out;
  // The unavailable note is the report's last line.
  EXPECT_TRUE(lines.back().starts_with(
      "  unavailable: dependency_graph: dependency graph not available offline with the current lockfile: error: "))
      << text.out;
}

TEST(Inspect, WithoutGitTheSnapshotLeavesTheTargetDirectoryOut) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, three_clean_crates());
  // The user's own target directory inside the workspace, never built so
  // never tagged: left out because Cargo names it.
  h->env.emplace_back("CARGO_TARGET_DIR", (h->ws / "out").string());
  // This file must not be counted among `snapshot_files`, because Cargo names `out` as its target
  // directory.
  write_files(h->ws, {{"out/debug/junk", "x"}});
  auto document = inspect_json(*h, h->ws);
  EXPECT_EQ(document.at_pointer("/source/vcs"), json::value(nullptr));
  EXPECT_EQ(document.at_pointer("/source/snapshot_files"), json::value(7u));
  EXPECT_EQ(document.at_pointer("/workspace/target_directory"), json::value("$WORKSPACE/out"));
  // No lock file was generated in this test, so the graph is unavailable.
  EXPECT_TRUE(document.at("unavailable").as_object().contains("dependency_graph"));  // no lock file yet

  // The processors are those this process may run on.
  auto pinned = run(h->command("taskset", {"-c", "0", zelko_exe().string(), "inspect", "--format", "json"}, h->ws));
  // `taskset -c 0` allows only one processor, so `logical_cpus` must report 1.
  ASSERT_EQ(pinned.code, 0) << pinned.err;
  EXPECT_EQ(json::parse(pinned.out).at_pointer("/environment/machine/logical_cpus"), json::value(1u));
}

TEST(Inspect, UsageAndWorkspaceErrors) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, three_clean_crates());
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string message;
  };
  // One case for each failure: no Cargo.toml up the tree, a stray argument, and an unknown format.
  // Each must exit with 2 and print one FAIL message on stderr.
  const Case cases[] = {
      {{"inspect"},
       h->work.path(),
       "this command needs a Cargo workspace; no Cargo.toml was found in this directory or its parents"},
      {{"inspect", "extra"}, h->ws, "unexpected argument \"extra\"; see `zelko help`"},
      {{"inspect", "--format", "html"}, h->ws, "--format must be one of text, json"},
  };
  for (const auto& c : cases) {
    auto r = h->zelko(c.args, c.cwd);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind("FAIL ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
