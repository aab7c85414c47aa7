// The environment every child of the engine gets, and the commands built
// from it.

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/environment.hpp"
#include "engine/probe.hpp"
#include "program_command.hpp"
#include "rustc_probe.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

using testing_support::EnvVars;

using namespace testing_support;
using namespace engine;
using Entries = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> value_of(const Entries& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

const toolchain::ResolvedToolchain kInstalled{"1.98.1-x86_64-unknown-linux-gnu", "/h/toolchains/1.98.1", false};
const toolchain::ResolvedToolchain kLinked{"sys", "/r/stable", true};

TEST(EngineEnvironment, OrderAndFixedEntries) {
  auto env = environment_entries("/h", kInstalled, "/h/toolchains/1.98.1/bin/.zelko-engine", {"/usr/bin", {}, {}, {}});
  std::vector<std::string> names;
  for (const auto& [k, _] : env) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"CARGO_HOME", "RUSTUP_TOOLCHAIN", "CARGO_CACHE_AUTO_CLEAN_FREQUENCY",
                                             "ZELKO_ENGINE", "RUSTC", "RUSTDOC", "PATH", "CARGO"}));
  EXPECT_EQ(value_of(env, "CARGO_HOME"), "/h/cargo");
  EXPECT_EQ(value_of(env, "RUSTUP_TOOLCHAIN"), kInstalled.name);
  EXPECT_EQ(value_of(env, "CARGO_CACHE_AUTO_CLEAN_FREQUENCY"), "never");
  EXPECT_EQ(value_of(env, "RUSTC"), "/h/toolchains/1.98.1/bin/rustc");
  EXPECT_EQ(value_of(env, "PATH"), "/h/bin:/usr/bin:/h/toolchains/1.98.1/bin");
  EXPECT_EQ(value_of(env, "CARGO"), "/h/bin/cargo");

  // A linked toolchain runs its own cargo: no CARGO entry.
  auto linked = environment_entries("/h", kLinked, "/r/stable/bin/cargo", {{}, {}, {}, {}});
  EXPECT_FALSE(value_of(linked, "CARGO"));
  EXPECT_EQ(value_of(linked, "PATH"), "/h/bin:/r/stable/bin");
}

TEST(EngineEnvironment, InheritedCompilerAndPath) {
  struct Case {
    InheritedEnv inherited;
    std::optional<std::string> rustc;
    std::optional<std::string> rustdoc;
    std::string path;
  };
  const Case cases[] = {
      // The user's own compiler passes through.
      {{"/usr/bin", "/opt/rustc", {}, {}}, std::nullopt, "/r/stable/bin/rustdoc", "/h/bin:/usr/bin:/r/stable/bin"},
      {{"/usr/bin", "", "", {}}, "/r/stable/bin/rustc", "/r/stable/bin/rustdoc", "/h/bin:/usr/bin:/r/stable/bin"},
      // Inside another run: its compiler and its bin give way.
      {{"/h/bin:/a/bin:/usr/bin", "/a/bin/rustc", "/a/bin/rustdoc", "/a"},
       "/r/stable/bin/rustc",
       "/r/stable/bin/rustdoc",
       "/h/bin:/usr/bin:/r/stable/bin"},
      {{"/usr/bin", "/ab/bin/rustc", {}, "/a"}, std::nullopt, "/r/stable/bin/rustdoc", "/h/bin:/usr/bin:/r/stable/bin"},
      // Each of the two bins once, at its end.
      {{"/h/bin:/x:/h/bin/:/r/stable/bin:/y", {}, {}, {}},
       "/r/stable/bin/rustc",
       "/r/stable/bin/rustdoc",
       "/h/bin:/x:/y:/r/stable/bin"},
  };
  for (const auto& c : cases) {
    auto env = environment_entries("/h", kLinked, "/r/stable/bin/cargo", c.inherited);
    EXPECT_EQ(value_of(env, "RUSTC"), c.rustc) << c.path;
    EXPECT_EQ(value_of(env, "RUSTDOC"), c.rustdoc) << c.path;
    EXPECT_EQ(value_of(env, "PATH"), c.path);
  }
}

TEST(EngineCommands, ProgramsArgumentsAndCargoEntry) {
  Engine engine;
  engine.toolchain = kInstalled;
  engine.engine_program = "/h/toolchains/1.98.1/bin/.zelko-engine";
  engine.env = environment_entries("/h", kInstalled, engine.engine_program, {"/usr/bin", {}, {}, {}});
  auto has_cargo = [](const platform::Command& c) {
    return std::ranges::any_of(c.env, [](const auto& e) { return e.first == "CARGO"; });
  };
  std::vector<std::string> args{"+beta", "build"};
  auto inv = resolve::scan_cargo_args(args);
  auto cargo = cargo_command(engine, args, inv);
  EXPECT_EQ(cargo.program, "/h/toolchains/1.98.1/bin/.zelko-engine");
  EXPECT_EQ(cargo.args, std::vector<std::string>{"build"});
  EXPECT_TRUE(has_cargo(cargo));
  auto upstream = upstream_cargo_command(engine, args, inv);
  EXPECT_EQ(upstream.program, "/h/toolchains/1.98.1/bin/cargo");
  EXPECT_EQ(upstream.args, std::vector<std::string>{"build"});
  EXPECT_FALSE(has_cargo(upstream));
  EXPECT_FALSE(has_cargo(tool_command(engine, "rustc")));
  EXPECT_FALSE(has_cargo(tool_command(engine, "cargo")));
  EXPECT_TRUE(has_cargo(tool_command(engine, "cargo-clippy")));
  EXPECT_EQ(tool_command(engine, "rustfmt").program, "/h/toolchains/1.98.1/bin/rustfmt");

  const util::Environment path(EnvVars{{"PATH", "/usr/bin:/t/bin:/bin"}});
  auto program = toolchain_program_command("/t/bin/rustc", path);
  ASSERT_EQ(program.env.size(), 1u);
  EXPECT_EQ(program.env[0].second, "/t/bin:/usr/bin:/bin");
  EXPECT_TRUE(toolchain_program_command("rustc", path).env.empty());
}

// A report that keeps what the engine tells it, in order.
class RecordingReport final : public Report, private toolchain::InstallReporter {
 public:
  std::vector<std::string> events;

  toolchain::InstallReporter& install_started(std::string toolchain) override {
    events.push_back("started " + toolchain);
    return *this;
  }
  void install_done(std::string_view name, std::string_view version) override {
    events.push_back(fmt::format("done {} {}", name, version));
  }
  void install_failed(std::string_view error) override { events.push_back(fmt::format("failed {}", error)); }
  void note(std::string_view text) override { events.push_back(fmt::format("note {}", text)); }

 private:
  void waiting(std::string_view) override {}
  void progress(std::uint64_t, std::uint64_t, std::uint64_t, std::string_view) override {}
  void adding_components(std::string_view, const std::vector<std::string>&) override {}
};

// The engine prints nothing: the install's start and end and the note on a
// toolchain file that names a directory reach the caller's report, the note
// once per file; a cache that cannot be opened ends the install there.
TEST(EngineReport, ToldInOrderAndTheDirectoryNoteOnce) {
  TempDir home, ws, tc;
  util::write_bytes(tc / "bin/rustc", "");
  util::write_bytes(tc / "bin/cargo", "");
  fs::path file = ws / "rust-toolchain.toml";
  util::write_bytes(file, "[toolchain]\npath = \"" + tc.path().string() + "\"\n");
  const util::Environment no_override;
  const auto settings = config::builtin_defaults();
  const util::Layout layout = util::layout_at(home.path(), home / "cache");

  RecordingReport first;
  auto engine = toolchain_environment(layout, no_override, ws.path(), std::nullopt, {}, settings, first);
  ASSERT_TRUE(engine) << engine.error().message;
  ASSERT_EQ(first.events.size(), 3u) << ::testing::PrintToString(first.events);
  EXPECT_TRUE(first.events[0].starts_with("started ")) << first.events[0];
  EXPECT_EQ(first.events[1], fmt::format("done {0} {0}", engine->toolchain.name));
  EXPECT_EQ(first.events[2], "note " + file.string() + " runs the toolchain's programs from " + tc.path().string());

  RecordingReport second;
  ASSERT_TRUE(toolchain_environment(layout, no_override, ws.path(), std::nullopt, {}, settings, second));
  EXPECT_EQ(second.events, (std::vector<std::string>{first.events[0], first.events[1]}));

  const auto no_cache = util::Layout::without_cache(home.path(), "the cache is elsewhere");
  RecordingReport failed;
  auto refused = toolchain_environment(no_cache, no_override, ws.path(), std::nullopt, {}, settings, failed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.ends_with("(from " + file.string() + "): the cache is elsewhere"))
      << refused.error().message;
  EXPECT_EQ(failed.events, (std::vector<std::string>{first.events[0], "failed the cache is elsewhere"}));
}

// The engine's probe gives the compiler's own answers, remembered in the memo
// directory it is handed.
TEST(EngineProbe, RealCompiler) {
  TempDir dir;
  auto rustc = util::find_on_path("rustc");
  if (!rustc) GTEST_SKIP() << "no rustc on PATH";
  auto probe = probe_compiler(dir / "memo", *rustc);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->version_text, rustc_probe::version_verbose(dir / "elsewhere", rustc->string()).value());
  EXPECT_EQ(probe->sysroot, rustc_probe::sysroot(dir / "elsewhere", rustc->string()).value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "memo"), fs::directory_iterator()), 2);
}

}  // namespace
