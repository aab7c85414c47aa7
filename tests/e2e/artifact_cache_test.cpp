// The artifact cache through the real wrapper: Cargo builds real workspaces
// with zelko-rustc-wrapper as its RUSTC_WRAPPER, and the wrapper's events
// tell what the cache did with each unit.

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cache_fixture.hpp"
#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "wrapper_settings.hpp"

namespace {

using namespace testing_support;

// "<package>/<crate>" -> the cache result of each compile event of a build.
using Outcomes = std::map<std::string, std::string>;

struct Build {
  RunResult result;
  Outcomes outcomes;
  std::vector<boost::json::value> events;
};

class CacheHome {
 public:
  fs::path home() const { return dir_ / "home"; }
  fs::path artifacts() const { return home() / "cache" / "artifacts"; }
  fs::path workspace(const std::string& name) {
    fs::path ws = dir_ / name;
    if (!fs::exists(ws)) write_cache_workspace(ws, home());
    return ws;
  }

  // Cargo with the wrapper, and a fresh event directory with its settings.
  Build build(const fs::path& ws, std::vector<std::string> args = {"build"},
              std::vector<std::pair<std::string, std::string>> env = {}) {
    fs::path events = dir_ / "events" / std::to_string(builds_++);
    fs::create_directories(events);
    wrapper::Settings settings;
    settings.artifact_cache = artifacts();
    settings.target_dir = ws / "target";
    EXPECT_TRUE(wrapper::write_settings(settings, events));
    args.push_back("--offline");
    auto command = cargo_in(ws, args);
    command.set_env("RUSTC_WRAPPER", (bin_dir() / "zelko-rustc-wrapper").string());
    command.set_env("ZELKO_EVENT_DIR", events.string());
    command.set_env("ZELKO_SESSION_ID", "test");
    command.set_env("ZELKO_HOME", home().string());
    command.remove_env("APP_FLAVOR");
    for (const auto& [name, value] : env) command.set_env(name, value);
    Build build{run(command), {}, {}};
    for (const auto& entry : fs::directory_iterator(events)) {
      if (entry.path().extension() != ".json") continue;
      auto event = util::read_json_file(entry.path());
      if (!event || util::json_str_field(*event, "kind") != "compile") continue;
      std::string crate;
      const auto* list = util::json_member(*event, "args");
      for (std::size_t i = 0; list && i + 1 < list->get_array().size(); ++i)
        if (list->get_array()[i] == "--crate-name") crate = list->get_array()[i + 1].get_string().c_str();
      const auto* pkg = util::json_path(*event, "env.pkg_name");
      std::string name = (pkg && pkg->is_string() ? std::string(pkg->get_string()) : "?") + "/" + crate;
      const auto* cache = util::json_member(*event, "cache");
      build.outcomes[name] = cache ? util::json_str_field(*cache, "result") : "none";
      build.events.push_back(*event);
    }
    return build;
  }

  static std::string app_output(const fs::path& ws) {
    return run(platform::Command((ws / "target/debug/app").string(), {})).out;
  }

 private:
  TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::atomic<int> builds_ = 0;
};

const Outcomes kAllUnits = {{"app/app", ""},     {"gen/build_script_build", ""},    {"gen/gen", ""},
                            {"paste/paste", ""}, {"typenum/build_script_main", ""}, {"typenum/typenum", ""}};

Outcomes all(const std::string& result) {
  Outcomes out = kAllUnits;
  for (auto& [_, value] : out) value = result;
  return out;
}

std::string reasons(const Build& build) {
  std::string out;
  for (const auto& event : build.events) out += util::json_compact(*util::json_member(event, "cache")) + "\n";
  return out + build.result.err;
}

TEST(ArtifactCache, SecondWorkspaceRestoresEveryDependencyAndIsFreshAfterwards) {
  CacheHome cache;
  fs::path first = cache.workspace("one");
  auto cold = cache.build(first);
  ASSERT_EQ(cold.result.code, 0) << cold.result.err;
  EXPECT_EQ(cold.outcomes, all("stored")) << reasons(cold);
  // The compilers kept Cargo's job tokens: nothing warns of a lost job server,
  // neither now nor in the standard error stored for the hits below.
  EXPECT_EQ(cold.result.err.find("jobserver"), std::string::npos) << cold.result.err;

  fs::path second = cache.workspace("two");
  auto warm = cache.build(second);
  ASSERT_EQ(warm.result.code, 0) << warm.result.err;
  // Workspace units are keyed by their workspace; every dependency is shared,
  // the proc-macro and the registry crate's build script included.
  EXPECT_EQ(warm.outcomes, (Outcomes{{"app/app", "stored"},
                                     {"gen/build_script_build", "stored"},
                                     {"gen/gen", "stored"},
                                     {"paste/paste", "hit"},
                                     {"typenum/build_script_main", "hit"},
                                     {"typenum/typenum", "hit"}}))
      << reasons(warm);
  EXPECT_EQ(CacheHome::app_output(second), "7 hello plain\n");
  EXPECT_EQ(warm.result.err.find("warning"), std::string::npos) << warm.result.err;
  // typenum's code generated by its build script was made in the first
  // workspace's target directory.
  int foreign = 0;
  for (const auto& event : warm.events) {
    const auto* dir = util::json_path(event, "cache.foreign_out_dir");
    if (dir && dir->is_string()) {
      ++foreign;
      EXPECT_NE(std::string(dir->get_string()).find((first / "target").string()), std::string::npos);
    }
  }
  EXPECT_EQ(foreign, 1);

  auto again = cache.build(second);
  ASSERT_EQ(again.result.code, 0);
  EXPECT_TRUE(again.outcomes.empty()) << reasons(again);
  EXPECT_EQ(again.result.err.find("Compiling"), std::string::npos) << again.result.err;

  // A clean build of the same workspace restores everything.
  fs::remove_all(second / "target");
  auto clean = cache.build(second);
  EXPECT_EQ(clean.outcomes, all("hit")) << reasons(clean);
  EXPECT_EQ(CacheHome::app_output(second), "7 hello plain\n");
}

TEST(ArtifactCache, EachChangeMissesWhereItMustAndHitsElsewhere) {
  CacheHome cache;
  fs::path ws = cache.workspace("ws");
  ASSERT_EQ(cache.build(ws).result.code, 0);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    Outcomes outcomes;
    std::string output;
  } steps[] = {
      {"a clean build", [&] { fs::remove_all(ws / "target"); }, {"build"}, {}, all("hit"), "7 hello plain\n"},
      {"a touched source",
       [&] { fs::last_write_time(ws / "gen/src/lib.rs", fs::file_time_type::clock::now()); },
       {"build"},
       {},
       {{"gen/gen", "hit"}, {"app/app", "hit"}},
       "7 hello plain\n"},
      {"an edited source",
       [&] { std::ofstream(ws / "gen/src/lib.rs", std::ios::app) << "pub const MORE: u32 = 1;\n"; },
       {"build"},
       {},
       {{"gen/gen", "stored"}, {"app/app", "stored"}},
       "7 hello plain\n"},
      {"an edited rerun-if-changed file",
       [&] { std::ofstream(ws / "gen/data.txt") << "bye"; },
       {"build"},
       {},
       {{"gen/gen", "stored"}, {"app/app", "stored"}},
       "7 bye plain\n"},
      {"a variable named by env!",
       [] {},
       {"build"},
       {{"APP_FLAVOR", "spicy"}},
       {{"app/app", "stored"}},
       "7 bye spicy\n"},
      {"the variable back as it was", [] {}, {"build"}, {}, {{"app/app", "hit"}}, "7 bye plain\n"},
      {"another feature set",
       [] {},
       {"build", "--features", "gen/loud"},
       {},
       {{"gen/build_script_build", "stored"}, {"gen/gen", "stored"}, {"app/app", "stored"}},
       "7 LOUD plain\n"},
      // Cargo keeps both feature sets' units: a clean build goes back.
      {"the features back, built clean",
       [&] { fs::remove_all(ws / "target"); },
       {"build"},
       {},
       all("hit"),
       "7 bye plain\n"},
  };
  for (const auto& step : steps) {
    step.change();
    auto build = cache.build(ws, step.args, step.env);
    ASSERT_EQ(build.result.code, 0) << step.what << "\n" << build.result.err;
    EXPECT_EQ(build.outcomes, step.outcomes) << step.what << "\n" << reasons(build);
    EXPECT_EQ(CacheHome::app_output(ws), step.output) << step.what;
  }
}

TEST(ArtifactCache, AFlippedByteIsNeverRestored) {
  CacheHome cache;
  fs::path ws = cache.workspace("ws");
  ASSERT_EQ(cache.build(ws).result.code, 0);
  int flipped = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache.artifacts() / "e")) {
    if (entry.path().extension() != ".rlib" || entry.path().filename().string().find("typenum") == std::string::npos)
      continue;
    std::string bytes = platform::read_file(entry.path()).value();
    bytes[bytes.size() / 3] ^= 0x20;
    fs::remove(entry.path());
    std::ofstream(entry.path(), std::ios::binary) << bytes;
    ++flipped;
  }
  ASSERT_EQ(flipped, 1);
  fs::remove_all(ws / "target");
  auto build = cache.build(ws);
  ASSERT_EQ(build.result.code, 0) << build.result.err;
  Outcomes expected = all("hit");
  expected["typenum/typenum"] = "stored";
  EXPECT_EQ(build.outcomes, expected) << reasons(build);
  EXPECT_EQ(CacheHome::app_output(ws), "7 hello plain\n");
}

TEST(ArtifactCache, SixteenConcurrentBuildsShareTheCache) {
  CacheHome cache;
  std::vector<fs::path> workspaces;
  for (int i = 0; i < 16; ++i) workspaces.push_back(cache.workspace("ws" + std::to_string(i)));
  auto build_all = [&] {
    std::vector<Build> builds(workspaces.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workspaces.size(); ++i)
      threads.emplace_back([&, i] { builds[i] = cache.build(workspaces[i], {"build", "-j", "2"}); });
    for (auto& thread : threads) thread.join();
    return builds;
  };
  // Cold: the builds race to store the same units; which of them finds a unit
  // already stored depends on timing, so either outcome is right.
  auto cold = build_all();
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    ASSERT_EQ(cold[i].result.code, 0) << cold[i].result.err;
    EXPECT_EQ(cold[i].outcomes.size(), kAllUnits.size()) << reasons(cold[i]);
    for (const auto& [_, result] : cold[i].outcomes)
      EXPECT_TRUE(result == "hit" || result == "stored") << reasons(cold[i]);
    EXPECT_EQ(CacheHome::app_output(workspaces[i]), "7 hello plain\n");
  }
  // Warm: every library, proc-macro and build script of every build is
  // restored at once from the entries the race left, and every program runs.
  // The binary links the bytes of the libraries restored, which may be another
  // workspace's entry of them than its own build had: it hits or is stored.
  for (const auto& ws : workspaces) fs::remove_all(ws / "target");
  auto warm = build_all();
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    ASSERT_EQ(warm[i].result.code, 0) << warm[i].result.err;
    Outcomes outcomes = warm[i].outcomes;
    EXPECT_TRUE(outcomes["app/app"] == "hit" || outcomes["app/app"] == "stored") << reasons(warm[i]);
    outcomes["app/app"] = "hit";
    EXPECT_EQ(outcomes, all("hit")) << reasons(warm[i]);
    EXPECT_EQ(CacheHome::app_output(workspaces[i]), "7 hello plain\n");
  }
}

}  // namespace
