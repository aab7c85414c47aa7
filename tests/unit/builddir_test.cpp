// Where a workspace builds: the managed directory's name, the build variant,
// the user's own target directory, and the remembered workspace root.

#include <fstream>

#include <gtest/gtest.h>

#include "builddir/builddir.hpp"
#include "proc.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

using testing_support::EnvVars;

using namespace testing_support;
using namespace builddir;

// Starts from the built-in defaults and sets build.variant only when a value is given, so nullopt
// tests the default.
config::EffectiveSettings with_variant(std::optional<std::string> value) {
  auto settings = config::builtin_defaults();
  if (value) settings.values["build.variant"].value = *value;
  return settings;
}

TEST(ManagedDir, Names) {
  struct Case {
    std::string root;
    std::string name;
  };
  // The name is the root's last component with each character other than ASCII letters and digits
  // turned into one underscore per character, not per byte ("été" gives "_t_"). It is cut to 24
  // characters and falls back to "workspace" for "/". Then come "-", the 16-character workspace id
  // and an optional "." plus variant.
  const Case cases[] = {
      {"/src/My Project.rs", "My_Project_rs"},
      {"/src/abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
      {"/src/\u00e9t\u00e9", "_t_"},
      {"/src/\u65e5\u672c", "__"},
      {"/", "workspace"},
  };
  for (const auto& c : cases) {
    auto id = store::workspace_id(c.root);
    EXPECT_EQ(managed_dir_name(c.root, std::nullopt), c.name + "-" + id) << c.root;
    EXPECT_EQ(managed_dir_name(c.root, "nightly"), c.name + "-" + id + ".nightly") << c.root;
    EXPECT_EQ(id.size(), 16u);
  }
}

TEST(ManagedDir, Variants) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> variant;
    std::string error;
  };
  const std::string msg = "`build.variant`): a variant is at most 32 letters, digits, `-` or `_`";
  // An empty variant means no variant. At most 32 ASCII letters, digits, "-" or "_" are accepted.
  // Longer values, spaces and non-ASCII characters fail with the full message shown.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"nightly_2-x", "nightly_2-x", ""},
      {std::string(32, 'a'), std::string(32, 'a'), ""},
      {std::string(33, 'a'), std::nullopt, "invalid build variant \"" + std::string(33, 'a') + "\" (" + msg},
      {"a b", std::nullopt, "invalid build variant \"a b\" (" + msg},
      {"\u00e9", std::nullopt, "invalid build variant \"\u00e9\" (" + msg},
  };
  for (const auto& c : cases) {
    auto variant = build_variant(with_variant(c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(variant) << variant.error().message;
      EXPECT_EQ(*variant, c.variant);
    } else {
      ASSERT_FALSE(variant);
      EXPECT_EQ(variant.error().message, c.error);
    }
  }
}

TEST(ManagedDir, TargetDirectoryChoice) {
  TempDir home;
  const util::Layout layout = util::layout_at(home.path(), home / "cache");
  const fs::path cwd = "/w";
  const fs::path root = "/w/ws";
  auto managed = managed_dir_path(layout, root, std::nullopt);
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->parent_path(), home / "cache/builds");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cargo_target_dir;
    std::optional<std::string> zelko_managed;
    std::optional<std::string> build_target_dir;
    std::optional<fs::path> root;
    std::optional<BuildDirChoice> expected;
  };
  // --target-dir wins over the environment and resolves against the current directory, not the -C
  // directory. Of several --config target dirs the last wins, and single quotes are accepted. With
  // spaces around "=", the setting is not recognised and the managed directory is used.
  // CARGO_TARGET_DIR counts as managed only when it equals ZELKO_MANAGED_TARGET_DIR. An empty
  // CARGO_TARGET_DIR is skipped, so CARGO_BUILD_TARGET_DIR "rel" gives /w/rel. Without a workspace
  // root there is no choice.
  const Case cases[] = {
      {{"-C", "sub", "build", "--target-dir", "out"}, "/env", {}, {}, root, BuildDirChoice{"/w/out", false}},
      {{"build", "--config", "build.target-dir=\"x\"", "--config", "build.target-dir='y'"},
       {},
       {},
       {},
       root,
       BuildDirChoice{"/w/y", false}},
      {{"build", "--config", "build.target-dir = \"x\""}, {}, {}, {}, root, BuildDirChoice{*managed, true}},
      {{"build"}, "/t", {}, {}, root, BuildDirChoice{"/t", false}},
      {{"build"}, "/m", "/m", {}, root, BuildDirChoice{*managed, true}},
      {{"build"}, "/M", "/m", {}, root, BuildDirChoice{"/M", false}},
      {{"build"}, "", {}, "rel", root, BuildDirChoice{"/w/rel", false}},
      {{"build"}, {}, {}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (c.cargo_target_dir) vars.emplace_back("CARGO_TARGET_DIR", *c.cargo_target_dir);
    if (c.zelko_managed) vars.emplace_back("ZELKO_MANAGED_TARGET_DIR", *c.zelko_managed);
    if (c.build_target_dir) vars.emplace_back("CARGO_BUILD_TARGET_DIR", *c.build_target_dir);
    auto choice = user_target_dir(layout, resolve::scan_cargo_args(c.args), cwd, c.root, std::nullopt,
                                  util::Environment(std::move(vars)));
    ASSERT_TRUE(choice);
    EXPECT_EQ(*choice, c.expected) << ::testing::PrintToString(c.args);
  }
  // A user's own directory needs no variables. The managed one exports three, and the last carries
  // the managed path. That value is what lets CARGO_TARGET_DIR equal to ZELKO_MANAGED_TARGET_DIR
  // be recognised as managed, as in the fifth case above.
  EXPECT_TRUE(managed_dir_env(BuildDirChoice{"/t", false}).empty());
  auto env = managed_dir_env(BuildDirChoice{*managed, true});
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0].first, "CARGO_TARGET_DIR");
  EXPECT_EQ(env[1].first, "CARGO_BUILD_BUILD_DIR");
  EXPECT_EQ(env[2].first, "ZELKO_MANAGED_TARGET_DIR");
  EXPECT_EQ(env[2].second, managed->string());
}

TEST(ManagedDir, StartDirectory) {
  // A relative --manifest-path resolves under the -C directory, and the start is the manifest's
  // parent. An absolute manifest path is used as given.
  EXPECT_EQ(
      locate_start_dir(resolve::scan_cargo_args({"-C", "sub", "build", "--manifest-path", "other/Cargo.toml"}), "/w"),
      fs::path("/w/sub/other"));
  EXPECT_EQ(locate_start_dir(resolve::scan_cargo_args({"-C", "sub", "build"}), "/w"), fs::path("/w/sub"));
  EXPECT_EQ(locate_start_dir(resolve::scan_cargo_args({"build", "--manifest-path", "/a/Cargo.toml"}), "/w"),
            fs::path("/a"));
}

// A stand-in Cargo that records each start and answers like locate-project.
struct LocateFixture {
  TempDir home;
  TempDir work;
  util::Layout layout = util::layout_at(home.path(), home / "cache");
  fs::path log = work / "starts";
  fs::path script = work / "cargo.sh";
  CargoRunner runner;
  LocateFixture() {
    // The script appends a line to the log on each run, then walks up from its working directory
    // to the nearest Cargo.toml. It prints that path, or exits 101 when the file contains "broken"
    // or no manifest is found.
    util::write_bytes(script,
                      "#!/bin/sh\necho x >> " + log.string() +
                          "\nd=$PWD\nwhile [ \"$d\" != / ]; do [ -f \"$d/Cargo.toml\" ] && { grep -q broken "
                          "\"$d/Cargo.toml\" && { echo bad >&2; exit 101; }; echo \"$d/Cargo.toml\"; exit 0; }; "
                          "d=$(dirname \"$d\"); done\necho 'error: could not find `Cargo.toml` in x' >&2\nexit 101\n");
    fs::permissions(script, fs::perms::owner_all);
    // Runs the script through /bin/sh with Cargo's arguments appended.
    runner = CargoRunner{[this](const std::vector<std::string>& args) {
                           return platform::Command("/bin/sh", [&] {
                             std::vector<std::string> all{script.string()};
                             all.insert(all.end(), args.begin(), args.end());
                             return all;
                           }());
                         },
                         script};
  }
  // Counts the log's lines, which is the number of times the script has run.
  std::size_t starts() const {
    std::ifstream in(log);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
};

TEST(WorkspaceRoot, RememberedUntilAManifestChanges) {
  LocateFixture f;
  fs::path ws = f.work / "ws";
  util::write_bytes(ws / "Cargo.toml", "[package]\n");
  fs::create_directories(ws / "src");
  for (int i = 0; i < 2; ++i) {
    // The second lookup from the same start directory is answered from the remembered root, so the
    // script has run only once.
    auto root = locate_workspace_root(f.layout, f.runner, ws / "src");
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, ws);
  }
  EXPECT_EQ(f.starts(), 1u);
  EXPECT_TRUE(fs::is_directory(f.home / "cache/memo/roots")) << "remembered under the layout's cache";
  // Roots are remembered per start directory. Changing a manifest, or adding a nearer one, makes
  // the next lookup run the script again: the counts go 2, 3, then 4, and the new src manifest
  // becomes the root.
  EXPECT_EQ(*locate_workspace_root(f.layout, f.runner, ws), ws);  // another start directory, another memo
  EXPECT_EQ(f.starts(), 2u);
  util::write_bytes(ws / "Cargo.toml", "[package]\nname = \"x\"\n");
  EXPECT_EQ(*locate_workspace_root(f.layout, f.runner, ws / "src"), ws);
  EXPECT_EQ(f.starts(), 3u);
  util::write_bytes(ws / "src/Cargo.toml", "[package]\n");  // a new nearer manifest
  EXPECT_EQ(*locate_workspace_root(f.layout, f.runner, ws / "src"), ws / "src");
  EXPECT_EQ(f.starts(), 4u);
}

TEST(WorkspaceRoot, NoWorkspaceBrokenManifestAndMissingDirectory) {
  LocateFixture f;
  fs::path outside = f.work / "outside";
  fs::create_directories(outside);
  // "No workspace" is remembered: two lookups, one run.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*locate_workspace_root(f.layout, f.runner, outside), std::nullopt);
  EXPECT_EQ(f.starts(), 1u);

  util::write_bytes(f.work / "broken/Cargo.toml", "broken");
  // A manifest that fails is not remembered, so both lookups run the script and the count reaches
  // 3.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*locate_workspace_root(f.layout, f.runner, f.work / "broken"), std::nullopt);
  EXPECT_EQ(f.starts(), 3u);

  // A directory that does not exist gives no root without running the script.
  EXPECT_EQ(*locate_workspace_root(f.layout, f.runner, f.work / "missing"), std::nullopt);
  EXPECT_EQ(f.starts(), 3u);

  // With the cache off nothing is remembered: Cargo is asked every time.
  const auto no_cache = util::Layout::without_cache(f.layout.home, "off");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*locate_workspace_root(no_cache, f.runner, outside), std::nullopt);
  EXPECT_EQ(f.starts(), 5u);

  CargoRunner absent{[](const std::vector<std::string>&) { return platform::Command("/no/such/cargo"); },
                     "/no/such/cargo"};
  // The directory does not exist yet, so this call never runs the program. The error only appears
  // once ws2 has been created.
  auto error = locate_workspace_root(f.layout, absent, f.work / "ws2");
  fs::create_directories(f.work / "ws2");
  error = locate_workspace_root(f.layout, absent, f.work / "ws2");
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().message.starts_with("cannot run /no/such/cargo: ")) << error.error().message;
}

}  // namespace

namespace {

TEST(BuildDirRecords, MarkerKeepsItsCreationAndNamesTheLatestWorkspace) {
  TempDir cache;
  fs::path builds = cache / "builds";
  fs::path dir = builds / "ws-0123456789abcdef";
  // The marker and the lock are siblings of the build directory, named after it with .json and
  // .lock.
  EXPECT_EQ(marker_path(dir), builds / "ws-0123456789abcdef.json");
  EXPECT_EQ(lock_path(dir), builds / "ws-0123456789abcdef.lock");
  touch_build_dir_marker(builds, dir, "/w/a");
  auto first = read_build_dir_marker(dir);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->workspace_root, fs::path("/w/a"));
  // A fresh marker has equal creation and last-use times.
  EXPECT_EQ(first->created_ns, first->last_used_ns);
  // Within a minute nothing is rewritten.
  touch_build_dir_marker(builds, dir, "/w/b");
  EXPECT_EQ(read_build_dir_marker(dir)->workspace_root, fs::path("/w/a"));
  // An old marker is refreshed and keeps its creation time.
  util::write_bytes(marker_path(dir),
                    R"({"format":"zelko-build-dir-1","workspace_root":"/w/a","created_ns":5,"last_used_ns":6})");
  touch_build_dir_marker(builds, dir, "/w/b");
  auto refreshed = read_build_dir_marker(dir);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->workspace_root, fs::path("/w/b"));
  EXPECT_EQ(refreshed->created_ns, 5u);
  EXPECT_GT(refreshed->last_used_ns, 6u);
  // A marker with any other format string cannot be read.
  util::write_bytes(marker_path(dir), R"({"format":"other","workspace_root":"/w","created_ns":5,"last_used_ns":6})");
  EXPECT_FALSE(read_build_dir_marker(dir));
  EXPECT_TRUE(lock_build_dir(dir));
}

TEST(BuildDirRecords, CollectedRecordGivesOneNotice) {
  TempDir cache;
  fs::path dir = cache / "builds/ws-1";
  // 3 * 1024 * 1024 / 2 bytes is shown as "1.5 MiB". The record goes to
  // <cache>/collected/<directory name>.json and keeps the workspace root.
  ASSERT_TRUE(write_collected_record(cache.path(), dir, "/w", 3 * 1024 * 1024 / 2, "unused for 30 days", 0));
  auto record = read_collected_record(cache / "collected/ws-1.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->first, fs::path("/w"));
  auto notice = take_collected_notice(dir);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with("Zelkorin's cache removed this workspace's build directory " + dir.string() + " "));
  EXPECT_TRUE(notice->ends_with(" ago (unused for 30 days; 1.5 MiB)")) << *notice;
  // A notice is given only once, because taking it consumes the record.
  EXPECT_FALSE(take_collected_notice(dir));
  // A parsable record of another shape is consumed without a notice.
  util::write_bytes(cache / "collected/ws-1.json", "[]");
  EXPECT_FALSE(take_collected_notice(dir));
  EXPECT_FALSE(fs::exists(cache / "collected/ws-1.json"));
}

TEST(BuildDirRecords, CollectedRecordNeverGoesThroughALink) {
  // A link where the cache keeps its records, to a directory or to nothing:
  // the record is refused, and nothing lands where the link points.
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "to a directory" : "dangling");
    TempDir cache;
    TempDir elsewhere;
    const fs::path target = target_exists ? elsewhere.path() : elsewhere / "missing";
    fs::create_directory_symlink(target, cache / "collected");
    // The write is refused whether the link's target exists or not.
    auto written = write_collected_record(cache.path(), cache / "builds/ws-1", "/w", 1, "why", 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, (cache / "collected").string() + " is a link, not the cache's own directory");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::is_symlink(cache / "collected"));
  }
}

TEST(BuildDirRecords, HoldNamesAndHolds) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::uint32_t>> hold;
  };
  // The text after the last ".hold-" must be a non-empty run of digits that fits 32 bits:
  // 4294967295 parses and 4294967296 does not. The name before it may contain ".hold-" itself but
  // not be empty.
  const Case cases[] = {
      {"ws-1.hold-42", std::pair<std::string, std::uint32_t>{"ws-1", 42}},
      {"a.hold-x.hold-7", std::pair<std::string, std::uint32_t>{"a.hold-x", 7}},
      {"ws.hold-4294967295", std::pair<std::string, std::uint32_t>{"ws", 4294967295u}},
      {"ws.hold-4294967296", std::nullopt},
      {".hold-1", std::nullopt},
      {"ws.hold-", std::nullopt},
      {"ws.hold-1a", std::nullopt},
      {"ws.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hold_name(c.name), c.hold) << c.name;

  TempDir cache;
  fs::path dir = cache / "builds/ws-1";
  EXPECT_FALSE(is_held(dir));
  // A hold of a process that ended is swept by the next hold.
  util::write_bytes(cache / "builds/ws-2.hold-0", "");
  // Holding also creates the directory's lock file. The hold file left under process id 0 is
  // removed by this call.
  ASSERT_TRUE(hold_for_process(dir, platform::current_pid()));
  EXPECT_TRUE(is_held(dir));
  // "ws-" is not held even though "ws-1" is: matching uses the whole name, not a prefix.
  EXPECT_FALSE(is_held(cache / "builds/ws-"));
  EXPECT_FALSE(fs::exists(cache / "builds/ws-2.hold-0"));
  EXPECT_TRUE(fs::exists(cache / "builds/ws-1.lock"));
  auto bad = hold_for_process("/", 1);
  ASSERT_FALSE(bad);
  // A path that is no build directory cannot be held.
  EXPECT_EQ(bad.error().message, "/ is not a build directory");
}

}  // namespace

namespace {

// A running child, killed at the end of the test.
struct Running {
  platform::Child child;
  // Standard input is set to null, and value() throws if the spawn fails. The destructor kills and
  // reaps the child, so a failed assertion still does not leave the sleep running.
  explicit Running(platform::Command command) {
    command.in.kind = platform::Stdio::Null;
    child = platform::spawn(command).value();
  }
  ~Running() {
    platform::kill(child);
    (void)platform::wait(child);
  }
};

// Takes a fresh process list on every call, so it sees children started just before.
std::optional<std::string> user_now(const fs::path& dir) { return build_dir_user(dir, proc::list_processes().value()); }

TEST(BuildDirUsers, HoldProgramWorkingDirectoryAndNone) {
  TempDir cache;
  fs::path dir = util::canonical_or_given(cache.path()) / "builds/ws-1";
  fs::create_directories(dir / "debug/deps");
  fs::create_directories(dir / "release");
  fs::create_directories(cache / "builds/ws-10/release");
  EXPECT_EQ(user_now(dir), std::nullopt);

  {  // A shell in a sibling whose name begins with the directory's does not count.
    platform::Command sibling("sleep", {"30"});
    sibling.cwd = cache / "builds/ws-10/release";
    Running r(sibling);
    // ws-10 begins with the text "ws-1", but is another directory, so its process is not reported.
    EXPECT_EQ(user_now(dir), std::nullopt);
  }
  {
    platform::Command shell("sleep", {"30"});
    shell.cwd = dir / "release";
    Running r(shell);
    auto user = user_now(dir);
    ASSERT_TRUE(user);
    // A process whose working directory lies inside the build directory is reported with its id,
    // name and directory.
    EXPECT_EQ(*user, fmt::format("process {} (sleep) works in it ({})", r.child.pid, (dir / "release").string()));
  }
  {
    fs::copy_file(util::find_on_path("sleep").value(), dir / "debug/deps/app-test");
    Running r(platform::Command((dir / "debug/deps/app-test").string(), {"30"}));
    auto user = user_now(dir);
    ASSERT_TRUE(user);
    // A program whose executable lies inside the build directory is reported with its path.
    EXPECT_EQ(*user, fmt::format("process {} (app-test) runs {} from it", r.child.pid,
                                 (dir / "debug/deps/app-test").string()));
    // A hold wins.
    ASSERT_TRUE(hold_for_process(dir, platform::current_pid()));
    user = user_now(dir);
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->ends_with(" holds it (`zelko path --hold-for`)")) << *user;
  }
}

TEST(BuildDirUsers, WorkspaceCheckout) {
  TempDir work;
  fs::path top = util::canonical_or_given(work.path());
  const util::Environment home(EnvVars{{"HOME", (top / "home").string()}});
  fs::create_directories(top / "repo/.git");
  fs::create_directories(top / "repo/crates/ws");
  // The nearest ancestor holding a .git directory is the checkout.
  EXPECT_EQ(workspace_checkout(top / "repo/crates/ws", home), top / "repo");
  // A submodule belongs to its superproject.
  util::write_bytes(top / "repo/sub/.git", "gitdir: ../.git/modules/sub\n");
  EXPECT_EQ(workspace_checkout(top / "repo/sub", home), top / "repo");
  // A worktree is a checkout of its own.
  util::write_bytes(top / "wt/.git", "gitdir: /x/.git/worktrees/wt\n");
  EXPECT_EQ(workspace_checkout(top / "wt/ws", home), top / "wt");
  // A repository at the home directory makes no checkout.
  fs::create_directories(top / "home/.git");
  // With only the home directory's repository above it, the workspace directory itself is
  // returned, and likewise when there is no repository at all.
  EXPECT_EQ(workspace_checkout(top / "home/ws", home), top / "home/ws");
  fs::create_directories(top / "none/ws");
  EXPECT_EQ(workspace_checkout(top / "none/ws", home), top / "none/ws");

  // Comparison goes by whole path components, and trailing slashes on either side are ignored.
  EXPECT_TRUE(path_within("/a/b/", "/a"));
  EXPECT_TRUE(path_within("/a", "/a/"));
  EXPECT_FALSE(path_within("/ab", "/a"));
  EXPECT_FALSE(path_within("/A/b", "/a"));  // case-sensitive here
}

}  // namespace
