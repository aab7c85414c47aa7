// The session's own pieces: where its arguments go in Cargo's command line,
// fast mode's plan, the environment snapshot, active markers, the event
// counts and the git head.

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "discover.hpp"
#include "fast.hpp"
#include "session.hpp"
#include "session/active.hpp"
#include "session/cargo_args.hpp"
#include "session/env_snapshot.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(SessionArgs, AddedArgumentsGoFirstOrAfterTheSubcommand) {
  const Args added{"A1", "A2"};
  struct Case {
    Args argv;
    Args want;
  };
  const Case cases[] = {
      {{"+sys", "build", "-v"}, {"+sys", "A1", "A2", "build", "-v"}},
      {{"build", "--config", "x=1"}, {"build", "A1", "A2", "--config", "x=1"}},
      {{"build", "--config=x=1"}, {"build", "A1", "A2", "--config=x=1"}},
      {{"--config", "x=1", "build"}, {"A1", "A2", "--config", "x=1", "build"}},
      {{"run", "--", "--config", "x"}, {"A1", "A2", "run", "--", "--config", "x"}},
      {{}, {"A1", "A2"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::insert_cargo_args(c.argv, resolve::scan_cargo_args(c.argv), added), c.want) << c.argv.size();
}

TEST(SessionArgs, LossyArguments) {
  EXPECT_FALSE(session::argv_lossy_note({}));
  EXPECT_FALSE(session::argv_lossy_note({"build", "é"}));
  EXPECT_TRUE(session::argv_lossy_note({"build", "bad\xff"}));
}

TEST(FastMode, OverridesYieldToTheUsersSettings) {
  const Args both{"--config", "profile.dev.debug=\"line-tables-only\"", "--config",
                  "profile.dev.package.\"*\".debug=false"};
  struct Case {
    Args argv;
    std::string mode;
    std::vector<fast::ProfileEntry> entries;
    Args args;
    std::string report;
  };
  const Case cases[] = {
      {{"build"}, "fast", {}, both, ""},
      {{"build"}, "fast", {{"dev_debug", "env CARGO_PROFILE_DEV_DEBUG"}, {"release.lto", "/c.toml"}}, {},
       R"("yielded":[{"key":"profile.dev.debug","because":"profile.dev_debug is set in env CARGO_PROFILE_DEV_DEBUG"},)"
       R"({"key":"profile.dev.package.\"*\".debug","because":"profile.dev_debug is set in env CARGO_PROFILE_DEV_DEBUG"}])"},
      {{"check"}, "fast", {{"dev.package.*.debug", "/w/.cargo/config.toml"}},
       {"--config", "profile.dev.debug=\"line-tables-only\""},
       R"("because":"profile.dev.package.*.debug is set in /w/.cargo/config.toml")"},
      {{"test"}, "fast", {{"dev.debug", "--config cli option"}}, {}, R"("because":"profile.dev.debug is set in --config cli option")"},
      {{"build"}, "fast", {{"dev.opt-level", "/c.toml"}, {"dev.debug", "env X"}}, both, R"("yielded":[])"},
      {{"clean"}, "fast", {}, {}, R"({"mode":"fast","applied":[],"yielded":[],"note":"not a build command"})"},
      {{"metadata"}, "fast", {}, {}, R"("note":"not a build command")"},
      {{"build"}, "compat", {}, {}, R"({"mode":"compat","applied":[],"yielded":[],"note":"compat mode: the build is exactly upstream Cargo's"})"},
      {{"build"}, "Fast", {}, {}, R"("mode":"Fast")"},
  };
  for (const auto& c : cases) {
    auto plan = fast::plan_overrides(resolve::scan_cargo_args(c.argv), c.mode, c.entries);
    EXPECT_EQ(plan.args, c.args) << c.argv[0] << " " << c.mode;
    std::string report = util::json_compact(plan.report);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    const bool planned = c.mode == "fast" && c.argv[0] != "clean" && c.argv[0] != "metadata";
    EXPECT_EQ(report.find("\"note\"") == std::string::npos, planned) << report;
  }
  auto applied = fast::plan_overrides(resolve::scan_cargo_args({"build"}), "fast", {}).report;
  EXPECT_EQ(util::json_compact(applied["applied"].as_array()[0]),
            R"({"key":"profile.dev.debug","value":"\"line-tables-only\"","why":"line tables keep file:line in )"
            R"(backtraces and debuggers; full variable and type information is what makes debug builds slow to )"
            R"(generate, link and store"})");
}

// The snapshot reads the process environment: the test sets what it needs
// and clears the build variables the shell running it may have.
struct CleanBuildEnv {
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  CleanBuildEnv() {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (session::is_build_env_var(name)) scoped.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  void set(const std::string& name, const std::string& value) {
    scoped.push_back(std::make_unique<ScopedEnv>(name, value));
  }
};

TEST(EnvironmentSnapshot, SecretsHiddenPathsRedactedDigestOverEverything) {
  CleanBuildEnv env;
  env.set("RUSTFLAGS", "-L /work/ws/lib");
  env.set("SCCACHE_REDIS", "redis://127.0.0.1:6379");
  env.set("CARGO_HOME", "https://user:pw@example.com/");
  env.set("CARGO_BUILD_JOBS", "alice:s3cret@cache.local");
  env.set("PATH", "/usr/bin");
  env.set("CARGO_HOMEX", "not kept");
  util::RedactionRules rules{{"/work/ws", "$WORKSPACE"}};
  auto snapshot = session::environment_snapshot(rules, "allowlist");
  std::string text = util::json_compact(snapshot);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  const auto& vars = snapshot["vars"].as_object();
  std::vector<std::string> names;
  for (const auto& member : vars) names.emplace_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"CARGO_BUILD_JOBS", "CARGO_HOME", "RUSTFLAGS", "SCCACHE_REDIS"}));
  EXPECT_EQ(util::json_compact(vars.at("SCCACHE_REDIS")), R"({"set":true,"value":"<redacted>"})");
  EXPECT_EQ(util::json_compact(vars.at("CARGO_HOME")), R"({"set":true,"value":"<redacted>"})");
  EXPECT_EQ(util::json_compact(vars.at("CARGO_BUILD_JOBS")), R"({"set":true,"value":"<redacted>"})");
  EXPECT_EQ(util::json_compact(vars.at("RUSTFLAGS")),
            R"({"value":"-L $WORKSPACE/lib","sha":")" + util::sha256_hex("-L /work/ws/lib").substr(0, 16) + R"("})");

  // Policy "none": nothing listed, but every kept value still counts.
  auto hidden = session::environment_snapshot(rules, "none");
  EXPECT_TRUE(hidden["vars"].as_object().empty());
  EXPECT_EQ(hidden["digest"], snapshot["digest"]);
  env.set("SCCACHE_REDIS", "redis://127.0.0.1:6380");
  EXPECT_NE(session::environment_snapshot(rules, "none")["digest"], snapshot["digest"]);
  env.set("PATH", "/bin");
  EXPECT_EQ(session::environment_snapshot(rules, "none")["digest"],
            session::environment_snapshot({}, "none")["digest"]);
}

TEST(EnvironmentSnapshot, EmptyEnvironmentDigestsNoParts) {
  CleanBuildEnv env;
  auto snapshot = session::environment_snapshot({}, "allowlist");
  EXPECT_EQ(snapshot["digest"].as_string(), util::short_digest(std::span<const std::string>()));
  EXPECT_TRUE(snapshot["vars"].as_object().empty());
}

TEST(ActiveMarkers, WrittenListedAndStaleOnesDeleted) {
  TempDir home;
  ScopedEnv zelko_home("ZELKO_HOME", home.path().string());
  auto marker = session::write_active_marker("01SESSION", std::nullopt, "/some/dir");
  ASSERT_TRUE(marker);
  auto written = util::read_json_file(*marker);
  ASSERT_TRUE(written);
  std::string text = util::json_compact(*written);
  EXPECT_TRUE(text.starts_with(R"({"session":"01SESSION","pid":)" + std::to_string(::getpid()) +
                               R"(,"workspace_root":null,"cwd":"/some/dir","started_at":")"))
      << text;

  // A process that has ended: fork one and reap it.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::path active = home / "active";
  const std::pair<std::string, std::string> stale[] = {
      {"gone.json", R"({"session":"g","pid":)" + std::to_string(gone) + "}"},
      {"zero.json", R"({"pid":0})"},   {"negative.json", R"({"pid":-1})"}, {"fraction.json", R"({"pid":1.5})"},
      {"nopid.json", R"({"session":"x"})"}, {"garbage.txt", "not json"},
  };
  for (const auto& [name, content] : stale) ASSERT_TRUE(util::write_bytes(active / name, content));
  fs::create_directories(active / "a-directory");

  auto live = session::live_sessions();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], *written);
  for (const auto& [name, _] : stale) EXPECT_FALSE(fs::exists(active / name)) << name;
  EXPECT_TRUE(fs::is_directory(active / "a-directory"));

  fs::remove(*marker);
  fs::remove(active / "a-directory");
  fs::remove(active);
  EXPECT_TRUE(session::live_sessions().empty());
  EXPECT_FALSE(fs::exists(active));
}

TEST(EventCounts, EventsHitsAndForeignOutputDirectories) {
  TempDir dir;
  ASSERT_TRUE(util::write_bytes(dir / "1.json", R"({"cache":{"result":"hit","foreign_out_dir":"/other/target"}})"));
  ASSERT_TRUE(util::write_bytes(dir / "2.json", R"({"cache":{"result":"miss"}})"));
  ASSERT_TRUE(util::write_bytes(dir / "3.json", R"({"cache":)"));
  ASSERT_TRUE(util::write_bytes(dir / "_wrapper.settings", "{}"));
  auto counts = session::count_event_files(dir.path());
  EXPECT_EQ(counts.events, 2u);
  EXPECT_EQ(counts.hits, 1u);
  EXPECT_EQ(counts.foreign_out_dir, 1u);
  EXPECT_EQ(session::count_event_files(dir / "missing").events, 0u);
}

TEST(GitHead, DetachedBranchPackedAndMissing) {
  TempDir dir;
  const std::string id(40, 'a'), packed_id(40, 'b');
  fs::path git = dir / "repo/.git";
  ASSERT_TRUE(util::write_bytes(git / "HEAD", "ref: refs/heads/main\n"));
  EXPECT_EQ(discover::read_git_head(dir / "repo"), std::nullopt);  // no commit yet
  ASSERT_TRUE(util::write_bytes(git / "packed-refs", "# pack-refs\n" + packed_id + " refs/heads/main\n"));
  EXPECT_EQ(discover::read_git_head(dir / "repo"), packed_id);
  ASSERT_TRUE(util::write_bytes(git / "refs/heads/main", id + "\n"));
  EXPECT_EQ(discover::read_git_head(dir / "repo"), id);
  // A worktree: a .git file, HEAD of its own, refs in the common directory.
  ASSERT_TRUE(util::write_bytes(dir / "wt/.git", "gitdir: " + (git / "worktrees/wt").string() + "\n"));
  ASSERT_TRUE(util::write_bytes(git / "worktrees/wt/HEAD", "ref: refs/heads/main\n"));
  ASSERT_TRUE(util::write_bytes(git / "worktrees/wt/commondir", "../..\n"));
  EXPECT_EQ(discover::read_git_head(dir / "wt"), id);
  ASSERT_TRUE(util::write_bytes(git / "HEAD", packed_id + "\n"));
  EXPECT_EQ(discover::read_git_head(dir / "repo"), packed_id);
  EXPECT_EQ(discover::read_git_head(dir / "none"), std::nullopt);
}

}  // namespace
