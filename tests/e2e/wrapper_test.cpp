// zelko-rustc-wrapper under the real Cargo and rustc: the chain set up by
// configure_wrapper, one event per compiler run with its outputs and inputs,
// the wrapper's own exit codes and messages, and sccache as inner wrapper
// with a private server.

#include <gtest/gtest.h>

#include "cache.hpp"
#include "engine/engine.hpp"
#include "platform/file_io.hpp"
#include "sccache_fixture.hpp"
#include "session/wrapper_setup.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "wrapper_settings.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

fs::path wrapper_exe() { return bin_dir() / "zelko-rustc-wrapper"; }

// A binary with a build script that uses a proc-macro crate of the workspace.
void make_workspace(const fs::path& ws, bool broken = false) {
  util::write_bytes(ws / "Cargo.toml",
                    "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                    "[dependencies]\npm = { path = \"pm\" }\nutil = { path = \"util\" }\n");
  util::write_bytes(ws / "util/Cargo.toml", "[package]\nname = \"util\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  util::write_bytes(ws / "util/src/lib.rs", "pub fn add(a: u32, b: u32) -> u32 { a + b }\n");
  util::write_bytes(ws / "build.rs", "fn main() { println!(\"cargo:rustc-env=FROM_BUILD=1\"); }\n");
  util::write_bytes(ws / "src/main.rs",
                    broken ? "fn main() { let x: u8 = \"no\"; }\n"
                           : "fn main() { println!(\"{} {}\", util::add(pm::answer!(), 1), env!(\"FROM_BUILD\")); }\n");
  util::write_bytes(ws / "pm/Cargo.toml",
                    "[package]\nname = \"pm\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[lib]\nproc-macro = true\n");
  util::write_bytes(ws / "pm/src/lib.rs",
                    "use proc_macro::TokenStream;\n#[proc_macro]\n"
                    "pub fn answer(_: TokenStream) -> TokenStream { \"42\".parse().unwrap() }\n");
}

// Members initialise in declaration order, so `home` and `work` exist before `ws`, `store` and
// `ZELKO_HOME` are derived from them. Clearing `RUSTC_WRAPPER` and `CARGO_INCREMENTAL` keeps the
// user's own wrapper or incremental choice out of every build the tests run.
struct Session {
  TempDir home;
  TempDir work;
  fs::path ws = util::canonical_or_given(work.path()) / "ws";
  fs::path store = util::canonical_or_given(work.path()) / "store";
  ScopedEnv zelko_home{"ZELKO_HOME", home.path().string()};
  ScopedEnv user_wrapper{"RUSTC_WRAPPER", std::nullopt};
  ScopedEnv incremental{"CARGO_INCREMENTAL", std::nullopt};
  // Every unit is stored, however quickly it linked: whether a binary links
  // in under the default threshold depends on the machine's load.
  config::EffectiveSettings settings = store_every_link(config::builtin_defaults());

  // Takes the settings by value and returns the altered copy, so only this Session's settings skip
  // the link-time threshold.
  static config::EffectiveSettings store_every_link(config::EffectiveSettings settings) {
    settings.values.at("cache.artifacts-min-link-ms").value = std::int64_t{0};
    return settings;
  }

  // The process environment is read at each call. Any `ScopedEnv` set before `configure` therefore
  // reaches the setup, such as a user `RUSTC_WRAPPER`, cleared CI variables or a changed `PATH`.
  // The session id passed here names the setup only; the builds themselves run under
  // `ZELKO_SESSION_ID=S`.
  util::Result<session::WrapperSetup> configure(const std::string& id) {
    return session::configure_wrapper(util::layout_at(home.path(), home / "cache"), resolve::CommandFamily::Build,
                                      settings, resolve::EffectiveCargoConfig{}, store, id,
                                      util::Result<fs::path>(home / "cache/artifacts"), engine::Engine{},
                                      util::process_environment());
  }
  // Cargo runs offline from the workspace with its target directory inside it, so every test's
  // outputs stay in its own temp dir. `RUSTUP_TOOLCHAIN` is dropped so an outer toolchain override
  // does not pick the compiler. The setup's `env_set` is applied before its `env_remove`, so a
  // name listed in both ends up removed.
  RunResult cargo(const session::WrapperSetup& setup, std::vector<std::string> args) {
    platform::Command command("cargo", std::move(args));
    command.cwd = ws;
    command.set_env("CARGO_NET_OFFLINE", "true");
    command.set_env("CARGO_TARGET_DIR", (ws / "target").string());
    command.set_env("ZELKO_HOME", home.path().string());
    command.set_env("ZELKO_SESSION_ID", "S");
    command.remove_env("RUSTUP_TOOLCHAIN");
    for (const auto& [name, value] : setup.env_set) command.set_env(name, value);
    for (const auto& name : setup.env_remove) command.remove_env(name);
    return run(command);
  }
};

// Reads only the direct entries of `dir` ending in `.json`, silently skipping files that fail to
// parse or are not objects. `_wrapper.settings` is never picked up as an event. The order follows
// `directory_iterator` and is unspecified, so callers search or sort rather than index. A missing
// `dir` makes the iterator throw.
std::vector<json::object> events_in(const fs::path& dir) {
  std::vector<json::object> events;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json")
      if (auto value = util::read_json_file(entry.path()); value && value->is_object())
        events.push_back(value->as_object());
  return events;
}

// Returns the first compile event whose args hold `--crate-name` immediately followed by `crate`;
// probe events are never matched. The `i + 1 < size` bound keeps a trailing `--crate-name` from
// reading past the array. The pointer refers into `events` and is valid only while that vector is
// alive and unchanged; it is null if no compile matches.
const json::object* compile_of(const std::vector<json::object>& events, std::string_view crate) {
  for (const auto& event : events)
    if (event.at("kind") == "compile") {
      const auto& args = event.at("args").as_array();
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--crate-name" && args[i + 1].is_string() && args[i + 1].get_string() == crate) return &event;
    }
  return nullptr;
}

// Matches the path string exactly, so the expected paths are given relative to the package, e.g.
// `pm/src/lib.rs`.
bool lists_input(const json::object& event, std::string_view path) {
  for (const auto& input : event.at("inputs").at("local").as_array())
    if (input.at("path").as_string() == path) return true;
  return false;
}

TEST(Wrapper, EveryCompilerRunOfARealBuildLeavesAnEvent) {
  Session s;
  make_workspace(s.ws);
  // Every unit is stored, however quickly this machine links the small ones.
  s.settings.values["cache.artifacts-min-link-ms"] = {"test", std::int64_t{0}};
  auto setup = s.configure("S1");
  ASSERT_TRUE(setup && setup->instrumented);
  auto build = s.cargo(*setup, {"build"});
  ASSERT_EQ(build.code, 0) << build.err;

  // `event_dir` is dereferenced unchecked; the assertion on `instrumented` above is what
  // guarantees the setup produced an event directory.
  auto events = events_in(*setup->event_dir);
  for (const auto& event : events) {
    EXPECT_EQ(event.at("v"), 1);
    EXPECT_EQ(event.at("session"), "S");
    EXPECT_EQ(event.at("exit_code"), 0);
    // With the artifact cache on, every unit the build compiled is stored.
    EXPECT_EQ(event.at("cache").at("result"), event.at("kind") == "probe" ? "off" : "stored")
        << util::json_compact(event.at("cache"));
    EXPECT_TRUE(event.contains("rustc_id"));
    // The compiler's own resource usage, from the wait for it.
    const auto& usage = event.at("rusage").as_object();
    std::vector<std::string> members;
    for (const auto& member : usage) members.emplace_back(member.key());
    // Compares a vector, so both the set of keys and their order in the JSON object are checked.
    EXPECT_EQ(members, (std::vector<std::string>{"user_ns", "sys_ns", "max_rss_bytes", "scope"}));
    EXPECT_EQ(usage.at("scope"), "rustc");
    EXPECT_GT(usage.at("max_rss_bytes").to_number<std::uint64_t>(), 0u);
  }
  // Cargo's own questions to the compiler are probes.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.at("kind") == "probe"; }));
  // An empty `output_suffix` matches every file name, since `ends_with("")` is true. For the build
  // script and app, only some output with nonzero size is required; pm must produce a `.so`.
  struct Unit {
    const char* crate;
    const char* input;
    const char* output_suffix;
  };
  for (const Unit& unit : {Unit{"build_script_build", "build.rs", ""}, Unit{"pm", "pm/src/lib.rs", ".so"},
                           Unit{"app", "src/main.rs", ""}}) {
    SCOPED_TRACE(unit.crate);
    const json::object* event = compile_of(events, unit.crate);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(lists_input(*event, unit.input)) << util::json_compact(event->at("inputs"));
    const auto& outputs = event->at("outputs").as_array();
    EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [&](const json::value& o) {
      return std::string_view(o.at("file").as_string()).ends_with(unit.output_suffix) &&
             o.at("bytes").to_number<std::uint64_t>() > 0;
    })) << util::json_compact(event->at("outputs"));
    // The build script belongs to package app, so only pm reports its own package name.
    EXPECT_EQ(event->at("env").at("pkg_name").as_string(), std::string(unit.crate) == "pm" ? "pm" : "app");
  }
  // The binary reads the build script's variable: an environment dependency, hashed.
  const auto& env_deps = compile_of(events, "app")->at("inputs").at("env_deps").as_array();
  ASSERT_FALSE(env_deps.empty());
  EXPECT_EQ(env_deps[0].at("name"), "FROM_BUILD");
  // The hash is the first 16 hex characters of SHA-256 over the value `1` that build.rs emitted,
  // so the value itself never appears in the event.
  EXPECT_EQ(env_deps[0].at("value_sha").as_string(), util::sha256_hex("1").substr(0, 16));
}

// Fast mode's front-end threads reach the fresh compiles of a build, and the
// setting that turns them off leaves every compile without them.
TEST(Wrapper, TheFrontEndThreadsSettingReachesTheCompiles) {
  // `threads` is both the expected `frontend_threads` of the setup and the count expected in any
  // `-Zthreads=` argument; `nullopt` means no compile may carry one.
  struct Case {
    const char* setting;
    std::optional<std::uint32_t> threads;
  };
  for (const Case& c : {Case{"off", std::nullopt}, Case{"2", 2u}}) {
    SCOPED_TRACE(c.setting);
    // A fresh Session per case gives each build its own home, workspace, target dir and event
    // directory, so the first case's compiles cannot be counted in the second.
    Session s;
    make_workspace(s.ws);
    s.settings.values["mode"] = {"test", std::string("fast")};
    s.settings.values["fast.frontend-threads"] = {"test", std::string(c.setting)};
    auto setup = s.configure("T");
    ASSERT_TRUE(setup && setup->instrumented);
    EXPECT_EQ(setup->frontend_threads, c.threads);
    auto build = s.cargo(*setup, {"build"});
    ASSERT_EQ(build.code, 0) << build.err;
    std::size_t threaded = 0;
    std::size_t compiles = 0;
    for (const auto& event : events_in(*setup->event_dir)) {
      if (event.at("kind") != "compile") continue;
      ++compiles;
      for (const auto& arg : event.at("args").as_array())
        if (arg.is_string() && arg.get_string().starts_with("-Zthreads=")) {
          ++threaded;
          // In the "off" case `value_or(0)` turns an unexpected argument into a mismatch against
          // `-Zthreads=0`. The counter below then also fails.
          EXPECT_EQ(arg.get_string(), "-Zthreads=" + std::to_string(c.threads.value_or(0)));
        }
    }
    EXPECT_EQ(compiles, 4u);  // the build script, pm, util and app
    // The fast case only needs some compile to be threaded, not all four.
    if (c.threads)
      EXPECT_GT(threaded, 0u);
    else
      EXPECT_EQ(threaded, 0u);
  }
}

TEST(Wrapper, ACompilerErrorKeepsItsExitCodeAndLeavesNoInputs) {
  Session s;
  make_workspace(s.ws, true);
  auto setup = s.configure("S2");
  auto build = s.cargo(*setup, {"build"});
  // Cargo reports its own failure as 101, while the event keeps rustc's exit code 1.
  EXPECT_EQ(build.code, 101);
  EXPECT_NE(build.err.find("mismatched types"), std::string::npos) << build.err;
  auto events = events_in(*setup->event_dir);
  const json::object* app = compile_of(events, "app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->at("exit_code"), 1);
  EXPECT_TRUE(app->contains("outputs"));
  // A failed compile records what it produced but no inputs, since nothing from it can be reused.
  EXPECT_FALSE(app->contains("inputs"));
}

TEST(Wrapper, ItsOwnExitCodesAndMessages) {
  TempDir dir;
  // `NO_COLOR` keeps the wrapper's messages plain text, so the substring checks below match them.
  // A per-test `ZELKO_HOME` keeps any state it writes inside `dir`.
  auto wrapper = [&](std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::Command command(wrapper_exe().string(), std::move(args));
    command.set_env("NO_COLOR", "1");
    command.set_env("ZELKO_HOME", (dir / "home").string());
    for (auto& [k, v] : env) command.set_env(k, v);
    return run(command);
  };
  auto usage = wrapper({});
  // With no arguments there is no compiler to run, so the wrapper exits 2 with a usage line
  // instead of 101.
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("zelko-rustc-wrapper expects `<rustc> [args...]`; Cargo runs it through RUSTC_WRAPPER"),
            std::string::npos);
  auto missing = wrapper({(dir / "no-rustc").string(), "-vV"});
  // A compiler that cannot be started gives Cargo's failure code 101, with the OS error text after
  // the program path.
  EXPECT_EQ(missing.code, 101);
  EXPECT_NE(missing.err.find("could not execute " + (dir / "no-rustc").string() + ": No such file or directory"),
            std::string::npos)
      << missing.err;
  // An inner wrapper that cannot be started fails the run by default; only
  // `ZELKO_WRAPPER_FAIL=open`, below, falls back to the bare compiler.
  auto no_inner = wrapper({"rustc", "-vV"}, {{"ZELKO_INNER_WRAPPER", (dir / "no-inner").string()}});
  EXPECT_EQ(no_inner.code, 101);
  EXPECT_NE(no_inner.err.find("could not execute " + (dir / "no-inner").string()), std::string::npos);
  // Fail-open runs the compiler without the inner wrapper.
  auto open =
      wrapper({"rustc", "-vV"}, {{"ZELKO_INNER_WRAPPER", (dir / "no-inner").string()}, {"ZELKO_WRAPPER_FAIL", "open"}});
  EXPECT_EQ(open.code, 0);
  EXPECT_NE(open.err.find("compiling without it"), std::string::npos);
  EXPECT_TRUE(open.out.starts_with("rustc "));

  // The wrapper reads `_wrapper.settings` from the event directory. A file holding only
  // `min_link_store_ns` lacks the required `early_cutoff` and is rejected with exit code 2 before
  // the compiler runs.
  util::write_bytes(dir / "events/_wrapper.settings", "{\"min_link_store_ns\":1}");
  auto bad = wrapper({"rustc", "-vV"}, {{"ZELKO_EVENT_DIR", (dir / "events").string()}});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("is not valid wrapper settings (missing field `early_cutoff`)"), std::string::npos) << bad.err;
  // The compiler's own code passes through, and its run leaves a probe event.
  auto own = wrapper({"rustc", "--no-such-flag"}, {{"ZELKO_EVENT_DIR", (dir / "quiet").string()}});
  EXPECT_EQ(own.code, 1);
  auto events = events_in(dir / "quiet");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("kind"), "probe");
  EXPECT_EQ(events[0].at("exit_code"), 1);
}

// The session names the compiler it probed and that compiler's identity: a
// run given that compiler keys, stores and restores without asking it, and
// without the artifact cache it leaves the cache untouched (no lock file, no
// cache directory). A run given another compiler asks it, as before.
TEST(Wrapper, TheCompilerTheSessionProbedIsNotAskedAgain) {
  TempDir dir;
  // Falls back to the bare name, which the script below then `exec`s through `PATH`.
  fs::path rustc = util::find_on_path("rustc").value_or("rustc");
  // The real compiler, but one whose -vV fails and leaves a mark.
  fs::path compiler = dir / "tc/rustc";
  // Any invocation whose arguments contain `-vV` creates `dir/asked` and exits 1; every other
  // invocation is handed to the real rustc unchanged. The file's existence therefore shows whether
  // the wrapper ever asked this compiler for its version.
  util::write_bytes(compiler, "#!/bin/sh\ncase \"$*\" in *-vV*) : > \"" + (dir / "asked").string() +
                                  "\"; exit 1;; esac\nexec \"" + rustc.string() + "\" \"$@\"\n");
  // Replaces the mode with owner read, write and execute, which makes the script runnable.
  fs::permissions(compiler, fs::perms::owner_all);
  util::write_bytes(dir / "src/lib.rs", "pub fn add(a: u32, b: u32) -> u32 { a + b }\n");
  // Writes the settings into the event directory, where the wrapper reads them at each run. The
  // version text is invented, so cache keys come from this text rather than from asking the
  // compiler. The artifact cache is set only when `cache` is true.
  auto settings_with = [&](const fs::path& events, bool cache) {
    wrapper::Settings settings;
    if (cache) settings.artifact_cache = dir / "cache/artifacts";
    settings.compiler = compiler;
    settings.compiler_version = "rustc 1.99.0 (fake 2099-01-01)\nhost: x86_64-unknown-linux-gnu\nrelease: 1.99.0\n";
    ASSERT_TRUE(wrapper::write_settings(settings, events));
  };
  // The output directory is emptied before each run, so a later rlib in it can only come from a
  // compile or a restore in that run. Events accumulate across runs in the same directory, and the
  // results are sorted so the comparison ignores file order.
  auto compile = [&](const fs::path& event_dir, const fs::path& program) {
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    platform::Command command(wrapper_exe().string(),
                              {program.string(), "--crate-name", "unit", "--edition=2021", "src/lib.rs", "--crate-type",
                               "lib", "--emit=dep-info,metadata,link", "-C", "metadata=0123", "-C",
                               "extra-filename=-0123", "--out-dir", (dir / "out").string()});
    command.cwd = dir.path();
    command.set_env("ZELKO_HOME", (dir / "home").string());
    command.set_env("ZELKO_EVENT_DIR", event_dir.string());
    command.set_env("CARGO_MANIFEST_DIR", dir.path().string());
    command.set_env("CARGO_PKG_NAME", "unit");
    command.remove_env("ZELKO_INNER_WRAPPER");
    auto ran = run(command);
    EXPECT_EQ(ran.code, 0) << ran.err;
    std::vector<std::string> results;
    for (const auto& event : events_in(event_dir)) {
      if (!event.contains("cache")) continue;
      results.push_back(std::string(event.at("cache").at("result").as_string()));
      // A restored unit ran no compiler: nothing to measure.
      EXPECT_EQ(event.contains("rusage"), event.at("cache").at("result") != "hit");
    }
    std::sort(results.begin(), results.end());
    return results;
  };

  settings_with(dir / "plain", false);
  // Without an artifact cache the unit reports "off" and nothing is created under the cache
  // location.
  EXPECT_EQ(compile(dir / "plain", compiler), std::vector<std::string>{"off"});
  EXPECT_FALSE(fs::exists(dir / "home/cache.lock"));
  EXPECT_FALSE(fs::exists(dir / "home/cache"));

  settings_with(dir / "cached", true);
  EXPECT_EQ(compile(dir / "cached", compiler), std::vector<std::string>{"stored"});
  // The second run restores from the cache, and the first run's "stored" event is still in
  // `cached`, giving the sorted pair "hit", "stored".
  EXPECT_EQ(compile(dir / "cached", compiler), (std::vector<std::string>{"hit", "stored"}));
  EXPECT_TRUE(fs::exists(dir / "out/libunit-0123.rlib"));
  // Neither run in `cached` invoked the compiler with `-vV`, so the identity from the settings was
  // used as given.
  EXPECT_FALSE(fs::exists(dir / "asked"));

  // The same compiler under another name is not the one the session probed.
  fs::create_symlink(compiler, dir / "tc/rustc-again");
  settings_with(dir / "other", true);
  compile(dir / "other", dir / "tc/rustc-again");
  EXPECT_TRUE(fs::exists(dir / "asked"));
  auto events = events_in(dir / "other");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::string(events[0].at("cache").at("reason").as_string()).find("-vV failed"), std::string::npos)
      << util::json_compact(events[0].at("cache"));
}

TEST(Wrapper, TheUsersSccacheIsTheInnerWrapper) {
  auto sccache = util::find_on_path("sccache");
  if (!sccache) GTEST_SKIP() << "sccache is not installed (scripts/setup.sh installs it)";
  SccacheServer server;
  Session s;
  make_workspace(s.ws);
  // Declared after the Session, so it overrides the Session's cleared `RUSTC_WRAPPER` for the call
  // to `configure` below.
  ScopedEnv user("RUSTC_WRAPPER", sccache->string());
  // The workload is a developer's machine even when the tests run under CI.
  std::vector<std::unique_ptr<ScopedEnv>> no_ci;
  // Each CI variable is cleared for the rest of the test. Holding the guards in the vector keeps
  // each one alive until the test ends.
  for (const char* name : util::kCiVariables) no_ci.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  s.settings.values["incremental.local-dev"] = {"test", std::string("off")};
  auto setup = s.configure("S3");
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->policy.at("cache").at("state"), "local");
  EXPECT_EQ(setup->policy.at("cache").at("detail"), "sccache configured by the user");
  // The statistics taken at configure time are the baseline that `sccache_delta` subtracts after
  // the build.
  ASSERT_TRUE(setup->policy.at("cache").as_object().contains("stats_before"));
  EXPECT_EQ(setup->sccache_program, sccache->string());
  EXPECT_NE(std::string(setup->policy.at("incremental").at("rationale").as_string())
                .find("; lets sccache cache workspace crates"),
            std::string::npos);

  ASSERT_EQ(s.cargo(*setup, {"build"}).code, 0);
  auto events = events_in(*setup->event_dir);
  const json::object* app = compile_of(events, "app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->at("inner_wrapper").as_string(), sccache->string());
  // With sccache as the inner wrapper, the wrapper's own artifact cache stays off for the unit.
  EXPECT_EQ(app->at("cache").at("reason"), "off");
  // Measured around sccache's client, not the compiler.
  EXPECT_EQ(app->at("rusage").at("scope"), "wrapper-client");

  auto after = cache::read_sccache_stats(*setup->sccache_program);
  ASSERT_TRUE(after) << after.error().message;
  auto delta = cache::sccache_delta(setup->policy.at("cache").at("stats_before"), *after);
  // At least three requests reached sccache from this build, and at least one missed because its
  // local cache started empty.
  EXPECT_GE(delta.at("requests").to_number<std::uint64_t>(), 3u);
  EXPECT_GE(delta.at("misses").to_number<std::uint64_t>(), 1u) << util::json_compact(delta);
}

TEST(Wrapper, SccacheChainedByPolicyAndItsClosedFailure) {
  auto sccache = util::find_on_path("sccache");
  if (!sccache) GTEST_SKIP() << "sccache is not installed (scripts/setup.sh installs it)";
  SccacheServer server;
  Session s;
  make_workspace(s.ws);
  s.settings.values["cache.provider"] = {"test", std::string("sccache")};
  auto setup = s.configure("S4");
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->policy.at("cache").at("state"), "local");
  // Here no user wrapper is set, so sccache is chained because the policy's `cache.provider` names
  // it.
  EXPECT_EQ(setup->wrappers.at("inner_source"), "policy cache.provider");
  ASSERT_EQ(s.cargo(*setup, {"build"}).code, 0);
  auto events = events_in(*setup->event_dir);
  const json::object* pm = compile_of(events, "pm");
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->at("inner_wrapper").as_string(), setup->sccache_program.value());

  // The same with sccache's statistics failing and cache.fail closed.
  TempDir bin;
  util::write_bytes(bin / "sccache", "#!/bin/sh\necho broken >&2\nexit 3\n");
  fs::permissions(bin / "sccache", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string() + ":" + util::process_environment().var("PATH").value_or(""));
  // `s.settings` still names sccache as provider from above; only the failure policy changes
  // between the two configures.
  s.settings.values["cache.fail"] = {"test", std::string("closed")};
  auto closed = s.configure("S5");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "sccache is unavailable and cache.fail = closed: " + (bin / "sccache").string() +
                                        " --show-stats failed: broken");
  s.settings.values["cache.fail"] = {"test", std::string("open")};
  auto open = s.configure("S6");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->policy.at("cache").at("state"), "degraded");
  EXPECT_FALSE(open->sccache_program);
  // Fail-open drops sccache from the chain, and the only variable the builds remove is the
  // inner-wrapper one.
  EXPECT_EQ(open->env_remove, std::vector<std::string>{"ZELKO_INNER_WRAPPER"});
}

}  // namespace

namespace {

// A team shares compiled units through sccache's Redis backend: a build in a
// second fresh home gets its hits from the Redis server the first one filled.
TEST(Wrapper, SccacheSharesUnitsThroughRedis) {
  auto sccache = util::find_on_path("sccache");
  auto redis = util::find_on_path("redis-server");
  if (!sccache || !redis) GTEST_SKIP() << "sccache or redis-server is not installed (scripts/setup.sh installs them)";
  TempDir redis_dir;
  // A port derived from the process id keeps concurrent test processes apart, e.g. pid 12345 gives
  // 40000 + 12345 = 52345. The result always falls in 40000 to 59999.
  std::string port = std::to_string(40000 + ::getpid() % 20000);
  // `--save ""` turns off Redis snapshots to disk, and `--daemonize no` keeps the server as this
  // child, so killing the child stops it.
  platform::Command server(redis->string(), {"--port", port, "--bind", "127.0.0.1", "--save", "", "--daemonize", "no"});
  server.cwd = redis_dir.path();
  server.out.kind = platform::Stdio::Null;
  server.err.kind = platform::Stdio::Null;
  auto redis_child = platform::spawn(server);
  ASSERT_TRUE(redis_child);
  // The guard kills and reaps Redis when the test leaves scope, including early exits from a
  // failed ASSERT or a GTEST_SKIP.
  struct Stop {
    platform::Child& child;
    ~Stop() {
      platform::kill(child);
      (void)platform::wait(child);
    }
  } stop{*redis_child};
  // sccache's server gives up on a Redis that does not answer yet.
  auto cli = util::find_on_path("redis-cli");
  ASSERT_TRUE(cli) << "redis-cli comes with redis-server";
  bool answering = false;
  // Up to 200 pings 50 ms apart, about ten seconds in total, before giving up.
  for (int attempt = 0; attempt < 200 && !answering; ++attempt) {
    platform::Command ping(cli->string(), {"-p", port, "ping"});
    auto pong = run(ping);
    answering = pong.code == 0 && pong.out.starts_with("PONG");
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answering) << "redis-server did not answer on port " << port;
  ScopedEnv endpoint("SCCACHE_REDIS", "redis://127.0.0.1:" + port);

  std::optional<json::value> first_delta;
  for (int machine = 0; machine < 2; ++machine) {
    // Each iteration gets its own sccache server and Session, as a separate machine would. The
    // second build starts with an empty local cache, so any hits it gets come through Redis.
    SccacheServer sccache_server;  // a server of its own per machine
    Session s;
    make_workspace(s.ws);
    s.settings.values["cache.provider"] = {"test", std::string("sccache")};
    s.settings.values["cache.fail"] = {"test", std::string("closed")};
    auto setup = s.configure("R" + std::to_string(machine));
    if (!setup && setup.error().message.find("cache type is not enabled") != std::string::npos)
      GTEST_SKIP() << "Debian's sccache was built without its Redis backend: " << setup.error().message;
    // sccache's own limit on its server's start, which a loaded machine can pass.
    if (!setup && setup.error().message.find("Timed out waiting for server startup") != std::string::npos)
      GTEST_SKIP() << "sccache's server did not start with the Redis backend: " << setup.error().message;
    ASSERT_TRUE(setup) << setup.error().message;
    // The baseline statistics must mention Redis, showing that sccache is really using the shared
    // backend.
    EXPECT_NE(util::json_compact(setup->policy.at("cache").at("stats_before")).find("Redis"), std::string::npos);
    ASSERT_EQ(s.cargo(*setup, {"build"}).code, 0);
    auto after = cache::read_sccache_stats(*setup->sccache_program);
    ASSERT_TRUE(after);
    auto delta = cache::sccache_delta(setup->policy.at("cache").at("stats_before"), *after);
    // Only the second machine is checked for hits; the first machine's build is what fills Redis.
    if (machine == 1) {
      EXPECT_GE(delta.at("hits").to_number<std::uint64_t>(), 1u) << util::json_compact(delta);
    }
  }
}

}  // namespace
