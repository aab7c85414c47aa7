// The wrapper chain set-up: instrumentation, nested sessions, the
// compiler-cache policy's states and notes and the incremental policy, with
// the real wrapper beside the test binary.

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "platform/file_io.hpp"
#include "session/wrapper_setup.hpp"
#include "support.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;
using resolve::CommandFamily;

// Each fixture has its own home and session store and keeps the listed variables unset, so the
// host environment cannot sway the policy. It starts from the built-in defaults.
struct Fixture {
  TempDir home;
  TempDir store;
  util::Layout layout = util::layout_at(home.path(), home / "cache");
  // Kept as a Result, so a test can replace the opened artifact cache with a failure.
  util::Result<fs::path> artifacts = home / "cache/artifacts";
  ScopedEnv wrapper{"RUSTC_WRAPPER", std::nullopt};
  ScopedEnv incremental{"CARGO_INCREMENTAL", std::nullopt};
  ScopedEnv inner{"ZELKO_INNER_WRAPPER", std::nullopt};
  ScopedEnv ci{"CI", std::nullopt};
  ScopedEnv gha{"GITHUB_ACTIONS", std::nullopt};
  config::EffectiveSettings settings = config::builtin_defaults();
  engine::Engine engine;

  // Each value carries the source "test", which surfaces in rationale texts such as
  // "incremental.ci = off (test)".
  void set(const std::string& key, config::SettingValue value) { settings.values[key] = {"test", std::move(value)}; }
  // The store path and session id "S1" together place the event directory at store/events/S1.
  util::Result<session::WrapperSetup> configure(CommandFamily family = CommandFamily::Build) {
    return session::configure_wrapper(layout, family, settings, resolve::EffectiveCargoConfig{}, store.path(), "S1",
                                      artifacts, engine, util::process_environment());
  }
};

// "<unset>" stands for a variable the setup does not set, so a case can expect absence as a plain
// string.
std::string env_of(const session::WrapperSetup& setup, const std::string& name) {
  for (const auto& [k, v] : setup.env_set)
    if (k == name) return v;
  return "<unset>";
}

// Strings come back bare and other values as compact JSON, so a boolean member compares as "true"
// or "false".
std::string cache_member(const session::WrapperSetup& setup, const char* name) {
  const auto& value = setup.policy.at("cache").at(name);
  return value.is_string() ? std::string(value.get_string()) : util::json_compact(value);
}

TEST(WrapperSetup, InstrumentedBuildWritesTheSettingsAndSetsTheChain) {
  Fixture f;
  auto setup = f.configure();
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_TRUE(setup->instrumented);
  // An outer session writes to its own event directory rather than its parent's.
  EXPECT_FALSE(setup->events_in_parent);
  fs::path events = f.store / "events/S1";
  EXPECT_EQ(setup->event_dir, events);
  EXPECT_EQ(fs::path(env_of(*setup, "RUSTC_WRAPPER")).filename(), "zelko-rustc-wrapper");
  EXPECT_EQ(env_of(*setup, "ZELKO_EVENT_DIR"), events.string());
  EXPECT_EQ(env_of(*setup, "ZELKO_WRAPPER_FAIL"), "closed");
  // The inner wrapper variable is removed, so a value left in the environment cannot enter the
  // chain.
  EXPECT_EQ(setup->env_remove, std::vector<std::string>{"ZELKO_INNER_WRAPPER"});
  EXPECT_EQ(cache_member(*setup, "artifacts"), "on");  // fast mode by default
  EXPECT_EQ(util::json_compact(setup->policy.at("incremental")),
            R"({"setting":"cargo-default","decision":"cargo-default","applied_env":null,)"
            R"("rationale":"no policy override; Cargo's profile settings decide","explicit_user_value":null})");
  EXPECT_EQ(setup->policy.at("workload"), "local-dev");
  // The wrapper settings are written into the event directory before the build starts.
  EXPECT_TRUE(fs::is_regular_file(events / "_wrapper.settings"));
  EXPECT_EQ(setup->wrappers.at("order"),
            "zelko-rustc-wrapper -> existing RUSTC_WRAPPER -> RUSTC_WORKSPACE_WRAPPER (applied by Cargo) -> rustc");

  // Clean is never instrumented; an external command only when asked.
  auto clean = f.configure(CommandFamily::Clean);
  EXPECT_FALSE(clean->instrumented);
  EXPECT_TRUE(clean->env_set.empty());
  EXPECT_TRUE(clean->wrappers.at("zelko").is_null());
  EXPECT_FALSE(f.configure(CommandFamily::External)->instrumented);
  // An unknown command is instrumented only after compatibility.unknown-command is set to
  // instrument.
  f.set("compatibility.unknown-command", std::string("instrument"));
  EXPECT_TRUE(f.configure(CommandFamily::External)->instrumented);
}

// A cache that could not be opened leaves the artifact cache off, with the
// reason in the record; the build is still observed.
TEST(WrapperSetup, AnUnopenedCacheTurnsTheArtifactCacheOff) {
  Fixture f;
  // The failure text is carried into the cache record after the "off: " prefix.
  f.artifacts = util::fail("the cache is on a disk that is not mounted");
  auto setup = f.configure();
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_TRUE(setup->instrumented);
  EXPECT_EQ(cache_member(*setup, "artifacts"), "off: the cache is on a disk that is not mounted");
  auto written = util::read_json_file(f.store / "events/S1/_wrapper.settings");
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->at("artifact_cache").is_null()) << util::json_compact(*written);
}

TEST(WrapperSetup, ANestedSessionReportsToItsParent) {
  Fixture f;
  auto outer = f.configure();
  // Pointing RUSTC_WRAPPER at the outer setup's wrapper is what makes the next setup a nested one.
  ScopedEnv wrapper("RUSTC_WRAPPER", env_of(*outer, "RUSTC_WRAPPER"));
  ScopedEnv inner("ZELKO_INNER_WRAPPER", "/opt/inner-tool");
  // A provider is set to show that a nested setup still leaves its cache disabled.
  f.set("cache.provider", std::string("sccache"));
  auto nested = f.configure();
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->instrumented);
  EXPECT_TRUE(nested->events_in_parent);
  // The nested setup adds and removes nothing, so the outer chain stays in force.
  EXPECT_TRUE(nested->env_set.empty());
  EXPECT_TRUE(nested->env_remove.empty());
  EXPECT_EQ(nested->wrappers.at("inner"), "/opt/inner-tool");
  EXPECT_EQ(nested->wrappers.at("inner_source"), "parent session");
  EXPECT_EQ(cache_member(*nested, "state"), "disabled");
}

TEST(WrapperSetup, CompilerCachePolicy) {
  // Serves as PATH in the not-installed cases, so no provider binary can be found.
  TempDir empty_path;
  struct Case {
    const char* name;
    std::optional<std::string> user_wrapper;
    std::string provider;
    std::string fail;
    bool measurement;
    std::optional<std::string> path;  // PATH, when it matters
    // When configure fails, state holds the expected error text instead.
    std::string state;                // or the error text
    std::string detail;
    bool note;
  };
  const std::string conflict =
      "cache.provider = sccache, but the existing rustc wrapper /opt/ccache-like (env RUSTC_WRAPPER) is preserved "
      "instead";
  // A user wrapper named after the provider is taken as the provider; failed statistics degrade it
  // without a note. Any other user wrapper with a provider set is a conflict with a note. inherit
  // disables the cache. Measurement off or a missing binary degrades with a note, and cache.fail =
  // closed turns a missing binary into an error.
  const Case cases[] = {
      {"user sccache", "/nowhere/SCCACHE", "sccache", "open", true, std::nullopt, "degraded",
       "sccache statistics unavailable: could not run /nowhere/SCCACHE: No such file or directory", false},
      {"conflict", "/opt/ccache-like", "sccache", "open", true, std::nullopt, "conflict", conflict, true},
      {"user wrapper, no provider", "/opt/ccache-like", "inherit", "open", true, std::nullopt, "disabled", "", false},
      {"not instrumented", std::nullopt, "sccache", "open", false, std::nullopt, "degraded",
       "sccache needs the Zelkorin rustc wrapper, which is unavailable or disabled", true},
      {"not installed, open", std::nullopt, "sccache", "open", true, empty_path.path().string(), "degraded",
       "sccache is not installed; compiling without a cache (cache.fail = open)", true},
      {"not installed, closed", std::nullopt, "sccache", "closed", true, empty_path.path().string(),
       "cache.provider = sccache but sccache is not on PATH (cache.fail = closed)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // std::nullopt leaves RUSTC_WRAPPER unset for this case.
    ScopedEnv wrapper("RUSTC_WRAPPER", c.user_wrapper);
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    f.set("cache.provider", c.provider);
    f.set("cache.fail", c.fail);
    f.set("measurement.enabled", c.measurement);
    auto setup = f.configure();
    // Only the closed not-installed case fails configure.
    if (!setup) {
      EXPECT_EQ(setup.error().message, c.state);
      continue;
    }
    EXPECT_EQ(cache_member(*setup, "state"), c.state);
    EXPECT_EQ(cache_member(*setup, "detail"), c.detail);
    EXPECT_EQ(setup->notes.size(), c.note ? 1u : 0u);
    if (c.note) {
      EXPECT_EQ(setup->notes.front(), c.detail);
    }
    // A user's sccache whose statistics fail still serves the build.
    EXPECT_EQ(cache_member(*setup, "sccache_active"), c.user_wrapper == "/nowhere/SCCACHE" ? "true" : "false");
    // Under measurement, the user's wrapper becomes the inner wrapper, failures stay closed and
    // the artifact cache is turned off.
    if (c.user_wrapper && c.measurement) {
      EXPECT_EQ(env_of(*setup, "ZELKO_INNER_WRAPPER"), *c.user_wrapper);
      EXPECT_EQ(env_of(*setup, "ZELKO_WRAPPER_FAIL"), "closed");
      EXPECT_EQ(cache_member(*setup, "artifacts"), "off: a rustc wrapper is configured");
    }
  }
}

TEST(WrapperSetup, IncrementalPolicy) {
  struct Case {
    const char* name;
    bool ci;
    std::string setting;
    std::optional<std::string> user_value;
    CommandFamily family;
    std::string decision;
    std::string applied;
    std::string rationale;
  };
  // An empty CARGO_INCREMENTAL still counts as the user's explicit value and beats the on policy.
  // experiment leaves the variable to Cargo. Clean ignores the setting entirely.
  const Case cases[] = {
      {"ci off", true, "off", std::nullopt, CommandFamily::Build, "force-off", "0", "incremental.ci = off (test)"},
      {"local on", false, "on", std::nullopt, CommandFamily::Check, "force-on", "1",
       "incremental.local-dev = on (test)"},
      {"user value kept", false, "on", "", CommandFamily::Build, "cargo-default", "<unset>",
       "explicit CARGO_INCREMENTAL= is respected over the `on` policy from test"},
      {"experiment", false, "experiment", "1", CommandFamily::Build, "experiment", "<unset>",
       "left at Cargo's default; compare alternatives with `zelko experiment`"},
      {"clean", false, "on", std::nullopt, CommandFamily::Clean, "cargo-default", "<unset>",
       "no policy override; Cargo's profile settings decide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // CI=true selects the incremental.ci setting and the "ci" workload; otherwise
    // incremental.local-dev applies.
    ScopedEnv ci("CI", c.ci ? std::optional<std::string>("true") : std::nullopt);
    ScopedEnv user("CARGO_INCREMENTAL", c.user_value);
    f.set(c.ci ? "incremental.ci" : "incremental.local-dev", c.setting);
    auto setup = f.configure(c.family);
    ASSERT_TRUE(setup);
    const auto& record = setup->policy.at("incremental");
    EXPECT_EQ(record.at("decision").as_string(), c.decision);
    EXPECT_EQ(record.at("rationale").as_string(), c.rationale);
    EXPECT_EQ(env_of(*setup, "CARGO_INCREMENTAL"), c.applied);
    // Any applied CARGO_INCREMENTAL comes first among the variables set.
    if (c.applied != "<unset>") {
      EXPECT_EQ(setup->env_set.front().first, "CARGO_INCREMENTAL");
    }
    EXPECT_EQ(setup->policy.at("workload"), c.ci ? "ci" : "local-dev");
  }
}

}  // namespace
