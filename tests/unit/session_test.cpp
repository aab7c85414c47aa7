// The session's own pieces: where its arguments go in Cargo's command line,
// fast mode's plan, the environment snapshot, active markers, the event
// counts and the git head.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "active_sessions.hpp"
#include "cargo_fixture.hpp"
#include "discover/git_head.hpp"
#include "fast.hpp"
#include "session/build_env.hpp"
#include "session/cargo_args.hpp"
#include "session/env_snapshot.hpp"
#include "session/events.hpp"
#include "session/record.hpp"
#include "session/report_file.hpp"
#include "session/runner.hpp"
#include "session/session.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace {

using testing_support::EnvVars;

using testing_support::TempDir;
using testing_support::write_files;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(SessionArgs, AddedArgumentsGoFirstOrAfterTheSubcommand) {
  const session::AddedCargoArgs added{{"A1", "A2"}, {"S1"}};
  struct Case {
    Args argv;
    Args want;
  };
  const Case cases[] = {
      {{"+sys", "build", "-v"}, {"+sys", "A1", "A2", "build", "-v", "S1"}},
      {{"build", "--config", "x=1"}, {"build", "A1", "A2", "--config", "x=1", "S1"}},
      {{"build", "--config=x=1"}, {"build", "A1", "A2", "--config=x=1", "S1"}},
      {{"--config", "x=1", "build"}, {"A1", "A2", "--config", "x=1", "build", "S1"}},
      {{"run", "--", "--config", "x"}, {"A1", "A2", "run", "S1", "--", "--config", "x"}},
      {{"test", "-p", "demo", "--", "--nocapture", "--"},
       {"A1", "A2", "test", "-p", "demo", "S1", "--", "--nocapture", "--"}},
      {{}, {"A1", "A2", "S1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::insert_cargo_args(c.argv, resolve::scan_cargo_args(c.argv), added), c.want) << c.argv.size();
  const Args argv{"build", "--", "x"};
  EXPECT_EQ(session::insert_cargo_args(argv, resolve::scan_cargo_args(argv), {}), argv);
}

TEST(SessionArgs, MessageFormatFollowsTheColourSettings) {
  EXPECT_EQ(session::message_format_arg(util::Environment(EnvVars{{"NO_COLOR", "1"}})), "--message-format=json");
  EXPECT_EQ(session::message_format_arg(util::Environment(EnvVars{{"CARGO_TERM_COLOR", "never"}})),
            "--message-format=json");
  EXPECT_EQ(session::message_format_arg(util::Environment()), "--message-format=json-diagnostic-rendered-ansi");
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
      {{"build"},
       "fast",
       {{"dev_debug", "env CARGO_PROFILE_DEV_DEBUG"}, {"release.lto", "/c.toml"}},
       {},
       R"("yielded":[{"key":"profile.dev.debug","because":"profile.dev_debug is set in env CARGO_PROFILE_DEV_DEBUG"},)"
       R"({"key":"profile.dev.package.\"*\".debug","because":"profile.dev_debug is set in env CARGO_PROFILE_DEV_DEBUG"}])"},
      {{"check"},
       "fast",
       {{"dev.package.*.debug", "/w/.cargo/config.toml"}},
       {"--config", "profile.dev.debug=\"line-tables-only\""},
       R"("because":"profile.dev.package.*.debug is set in /w/.cargo/config.toml")"},
      {{"test"},
       "fast",
       {{"dev.debug", "--config cli option"}},
       {},
       R"("because":"profile.dev.debug is set in --config cli option")"},
      {{"build"}, "fast", {{"dev.opt-level", "/c.toml"}, {"dev.debug", "env X"}}, both, R"("yielded":[])"},
      {{"clean"}, "fast", {}, {}, R"({"mode":"fast","applied":[],"yielded":[],"note":"not a build command"})"},
      {{"metadata"}, "fast", {}, {}, R"("note":"not a build command")"},
      {{"build"},
       "compat",
       {},
       {},
       R"({"mode":"compat","applied":[],"yielded":[],"note":"compat mode: the build is exactly upstream Cargo's"})"},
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

// The variables a snapshot is taken of: only those the test sets.
struct CleanBuildEnv {
  std::vector<std::pair<std::string, std::string>> vars;
  void set(const std::string& name, const std::string& value) {
    std::erase_if(vars, [&](const auto& var) { return var.first == name; });
    vars.emplace_back(name, value);
  }
  util::Environment snapshot() const { return util::Environment(vars); }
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
  auto snapshot = session::environment_snapshot(rules, "allowlist", env.snapshot());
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
  auto hidden = session::environment_snapshot(rules, "none", env.snapshot());
  EXPECT_TRUE(hidden["vars"].as_object().empty());
  EXPECT_EQ(hidden["digest"], snapshot["digest"]);
  env.set("SCCACHE_REDIS", "redis://127.0.0.1:6380");
  EXPECT_NE(session::environment_snapshot(rules, "none", env.snapshot())["digest"], snapshot["digest"]);
  env.set("PATH", "/bin");
  EXPECT_EQ(session::environment_snapshot(rules, "none", env.snapshot())["digest"],
            session::environment_snapshot({}, "none", env.snapshot())["digest"]);
}

TEST(EnvironmentSnapshot, EmptyEnvironmentDigestsNoParts) {
  auto snapshot = session::environment_snapshot({}, "allowlist", util::Environment());
  EXPECT_EQ(snapshot["digest"].as_string(), util::short_digest(std::span<const std::string>()));
  EXPECT_TRUE(snapshot["vars"].as_object().empty());
}

TEST(ActiveMarkers, WrittenListedAndStaleOnesDeleted) {
  TempDir home;
  const auto layout = util::layout_at(home.path(), home / "cache");
  auto marker = session::write_active_marker(layout, "01SESSION", std::nullopt, "/some/dir");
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
      {"zero.json", R"({"pid":0})"},
      {"negative.json", R"({"pid":-1})"},
      {"fraction.json", R"({"pid":1.5})"},
      {"nopid.json", R"({"session":"x"})"},
      {"garbage.txt", "not json"},
  };
  for (const auto& [name, content] : stale) ASSERT_TRUE(util::write_bytes(active / name, content));
  fs::create_directories(active / "a-directory");

  auto live = session::live_sessions(layout);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], *written);
  for (const auto& [name, _] : stale) EXPECT_FALSE(fs::exists(active / name)) << name;
  EXPECT_TRUE(fs::is_directory(active / "a-directory"));

  fs::remove(*marker);
  fs::remove(active / "a-directory");
  fs::remove(active);
  EXPECT_TRUE(session::live_sessions(layout).empty());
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

TEST(SessionSupport, ArgumentsBeforeTheSeparator) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(session::args_before_separator({"test", "--", "--nocapture"}, {"--no-run"}), (Args{"test", "--no-run"}));
  EXPECT_EQ(session::args_before_separator({"run"}, {}), (Args{"run"}));
  EXPECT_EQ(session::args_before_separator({"--", "x"}, {"--no-run"}), (Args{"--no-run"}));
}

TEST(SessionSupport, EnvironmentLinesAndPairs) {
  const util::Environment env({{"OLDPWD", "/old"},
                               {"_", "/usr/bin/x"},
                               {"PWD", "/now"},
                               {"ZELKO_TEST_EMPTY_VALUE", ""},
                               {"RUSTFLAGS", "-C opt-level=1"},
                               {"CARGO_PROFILE_DEV_DEBUG", "0"},
                               {"NOT_A_BUILD_VAR", "x"}});
  auto lines = session::replay_env_lines(env);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("env=PWD=/now"));
  EXPECT_TRUE(has("env=ZELKO_TEST_EMPTY_VALUE="));
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("env=OLDPWD=") || l.starts_with("env=_=");
  }));

  auto pairs = session::build_env_vars(env);
  auto named = [&](const std::string& name) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
  };
  EXPECT_TRUE(named("RUSTFLAGS"));
  EXPECT_TRUE(named("CARGO_PROFILE_DEV_DEBUG"));
  EXPECT_FALSE(named("NOT_A_BUILD_VAR"));

  session::EnvPairs sorted = {{"A", "2"}, {"A", "10"}, {"B", "1"}, {"AB", "1"}};
  session::sort_env_pairs(sorted);
  EXPECT_EQ(sorted, (session::EnvPairs{{"A", "10"}, {"A", "2"}, {"AB", "1"}, {"B", "1"}}));
}

TEST(SessionSupport, CacheHitEvents) {
  TempDir dir;
  write_files(dir.path(), {{"hit.json", R"({"cache":{"result":"hit"},"n":1})"},
                           {"upper.JSON", R"({"cache":{"result":"hit"}})"},
                           {"x.json.tmp", R"({"cache":{"result":"hit"}})"},
                           {"miss.json", R"({"cache":{"result":"miss"}})"},
                           {"broken.json", "not json"}});
  auto hits = session::cache_hit_events(dir.path());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("n"), 1);
  EXPECT_TRUE(session::cache_hit_events(dir / "missing").empty());
}

TEST(SessionSupport, SessionPlaceholder) {
  EXPECT_EQ(session::expand_session_placeholder("reports/{session}.json", "01ABC"), "reports/01ABC.json");
  EXPECT_EQ(session::expand_session_placeholder("{session}-{session}", "01ABC"), "01ABC-01ABC");
  EXPECT_EQ(session::expand_session_placeholder("report.json", "01ABC"), "report.json");
}

// An alias that runs `login`, from Cargo's configuration, hides the token
// as `login` itself does; other aliases change nothing.
TEST(SessionRecord, TheCommandLineHidesTokensAndTheWorkspace) {
  const auto rules = util::path_redaction_rules(fs::path("/w/app"), false, util::layout_at("/h", "/h/cache"));
  const std::vector<resolve::CargoAlias> aliases = {
      {"lg", "login"}, {"lr", "login --registry r"},   {"via", "lg"},
      {"b", "build"},  {"lgc", "--color never login"}, {"my-login", "login", true}};
  struct Case {
    Args argv;
    std::string want;
  };
  const Case cases[] = {
      {{"login", "tok"}, R"(["cargo","login","<redacted>"])"},
      {{"-q", "login", "tok"}, R"(["cargo","-q","login","<redacted>"])"},
      {{"+sys", "login", "--registry", "foo", "tok"},
       R"(["cargo","+sys","login","--registry","<redacted>","<redacted>"])"},
      {{"build", "--features", "login", "x"}, R"(["cargo","build","--features","login","x"])"},
      {{"build", "--manifest-path", "/w/app/Cargo.toml", "--config", "registries.x.token=tok"},
       R"(["cargo","build","--manifest-path","$WORKSPACE/Cargo.toml","--config","registries.x.token=<redacted>"])"},
      {{"fetch", "bad\xff"}, "[\"cargo\",\"fetch\",\"bad\xEF\xBF\xBD\"]"},
      {{"lg", "tok"}, R"(["cargo","lg","<redacted>"])"},
      {{"+sys", "lr", "-q", "tok"}, R"(["cargo","+sys","lr","-q","<redacted>"])"},
      {{"--color", "never", "lg", "tok"}, R"(["cargo","--color","never","lg","<redacted>"])"},
      {{"via", "tok"}, R"(["cargo","via","<redacted>"])"},
      {{"b", "login", "x"}, R"(["cargo","b","login","x"])"},
      {{"nope", "tok"}, R"(["cargo","nope","tok"])"},
      {{"lgc", "tok"}, R"(["cargo","lgc","<redacted>"])"},
      {{"my_login", "tok"}, R"(["cargo","my_login","<redacted>"])"},
  };
  for (const auto& c : cases) {
    auto invocation = resolve::scan_cargo_args(c.argv);
    resolve::external_command_spec(invocation, aliases);
    EXPECT_EQ(util::json_compact(session::redacted_command_line(c.argv, invocation, rules)), c.want) << c.want;
  }
}

// Every way out of the Cargo run removes the session's active marker: here
// Cargo cannot even start.
TEST(CargoRun, TheActiveMarkerGoesWhenCargoCannotStart) {
  TempDir home;
  session::SessionContext context;
  context.t0 = std::chrono::steady_clock::now();
  context.layout = util::layout_at(home.path(), home / "cache");
  context.cwd = home.path();
  context.request.argv = {"build"};
  context.invocation = resolve::scan_cargo_args(context.request.argv);
  context.settings = config::builtin_defaults();
  context.engine.engine_program = home / "no-such-cargo";
  context.session_id = "01MARKER";
  context.keep_own_output = true;
  auto run = session::run_cargo_phase(context);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message.starts_with("could not execute Cargo")) << run.error().message;
  ASSERT_TRUE(fs::is_directory(home / "active"));  // the marker was written
  EXPECT_TRUE(fs::is_empty(home / "active"));
}

}  // namespace
