// Cargo's command line as the front end reads it, Cargo's configuration seen
// from a directory, the self-invocation guard and the no-op runner.

#include <gtest/gtest.h>

#include "resolve/resolve.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace {

using testing_support::EnvVars;

using namespace testing_support;
using namespace resolve;
using Args = std::vector<std::string>;

TEST(CargoScan, GlobalOptionsSubcommandAndConfigs) {
  auto inv = scan_cargo_args(
      {"+nightly", "-C", "sub", "--config", "a=1", "build", "--release", "--config", "b=2", "--", "--config", "c=3"});
  EXPECT_EQ(inv.toolchain_override, "nightly");
  EXPECT_EQ(inv.directory, fs::path("sub"));
  // The index counts from zero: "+nightly", "-C", "sub", "--config" and "a=1" put "build" at 5.
  EXPECT_EQ(inv.subcommand_index, 5u);
  EXPECT_EQ(inv.subcommand, "build");
  EXPECT_EQ(inv.family, CommandFamily::Build);
  EXPECT_TRUE(inv.release);
  EXPECT_EQ(inv.configs, Args{"b=2"});

  EXPECT_EQ(scan_cargo_args({"--config", "a=1", "build"}).configs, Args{"a=1"});
  // A bare "+" yields an empty toolchain override.
  EXPECT_EQ(scan_cargo_args({"+"}).toolchain_override, "");
  // The -Z option is skipped whether its value is joined or given as the next argument.
  EXPECT_EQ(scan_cargo_args({"-Zunstable-options", "build"}).subcommand, "build");
  EXPECT_EQ(scan_cargo_args({"-Z", "unstable-options", "build"}).subcommand, "build");
  // Repeated --target options accumulate, in both the separate and the "=" forms.
  EXPECT_EQ(scan_cargo_args({"test", "--target", "a", "--target=b"}).targets, (Args{"a", "b"}));
  EXPECT_EQ(
      scan_cargo_args({"build", "--manifest-path", "x/Cargo.toml", "--manifest-path", "y/Cargo.toml"}).manifest_path,
      fs::path("y/Cargo.toml"));
  EXPECT_EQ(scan_cargo_args({"build", "--target-dir=out"}).target_dir, fs::path("out"));
  // A value option at the end leaves the field alone.
  EXPECT_TRUE(scan_cargo_args({"build", "--target"}).targets.empty());
}

TEST(CargoScan, Families) {
  struct Case {
    Args args;
    CommandFamily family;
  };
  const Case cases[] = {
      {{}, CommandFamily::Query},
      {{"--version"}, CommandFamily::Query},
      {{"build", "--help"}, CommandFamily::Query},
      {{"my-tool", "-h"}, CommandFamily::External},
      {{"b"}, CommandFamily::Build},
      {{"t"}, CommandFamily::Test},
      {{"rustdoc"}, CommandFamily::Doc},
      {{"bb"}, CommandFamily::External},
      {{""}, CommandFamily::External},
      {{"generate-lockfile"}, CommandFamily::Passthrough},
      {{"locate-project"}, CommandFamily::Query},
      {{"clippy"}, CommandFamily::Clippy},
      {{"Build"}, CommandFamily::External},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_cargo_args(c.args).family, c.family) << ::testing::PrintToString(c.args);
  EXPECT_EQ(family_name(CommandFamily::Passthrough), "passthrough");
}

TEST(CargoScan, MessageFormatAndRelease) {
  struct Case {
    Args args;
    bool json;
    bool release;
  };
  const Case cases[] = {
      {{"build", "--message-format=short,json"}, true, false},
      {{"build", "--message-format", "json-render-diagnostics"}, true, false},
      {{"build", "--message-format=human"}, false, false},
      {{"build", "--message-format", "js"}, false, false},
      {{"build", "--profile=release"}, false, true},
      {{"build", "--profile", "release"}, false, true},
      {{"build", "--profile", "rel"}, false, false},
      {{"build", "-r"}, false, true},
  };
  for (const auto& c : cases) {
    auto inv = scan_cargo_args(c.args);
    EXPECT_EQ(inv.json_messages, c.json) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv.release, c.release) << ::testing::PrintToString(c.args);
  }
}

TEST(CargoScan, Aliases) {
  // x expands to an alias that expands again; self expands to itself; z separates its words with a
  // no-break space.
  std::vector<CargoAlias> aliases{{"x", "y --release"}, {"y", "build"}, {"self", "self"}, {"z", "--locked\u00a0check"}};
  auto inv = scan_cargo_args({"x"});
  external_command_spec(inv, aliases);
  EXPECT_EQ(inv.family, CommandFamily::Build);
  EXPECT_EQ(inv.alias_of, "build");
  // Through the two-step chain, --release from x's expansion leaves release false, while the
  // one-step t2 below sets it.
  EXPECT_FALSE(inv.release);

  inv = scan_cargo_args({"self"});
  external_command_spec(inv, aliases);
  // An alias that expands to itself is not resolved; the command stays External with no alias_of.
  EXPECT_EQ(inv.family, CommandFamily::External);
  EXPECT_FALSE(inv.alias_of);

  // Split at Unicode white space, not only ASCII.
  inv = scan_cargo_args({"z"});
  external_command_spec(inv, aliases);
  EXPECT_EQ(inv.family, CommandFamily::Check);

  inv = scan_cargo_args({"t2"});
  external_command_spec(inv, {{"t2", "test --release"}});
  EXPECT_EQ(inv.family, CommandFamily::Test);
  EXPECT_TRUE(inv.release);
}

// A variable's alias serves every name Cargo spells as that variable; a
// file's serves its own name alone. An expansion is read past global options
// and their values, as a command line is.
TEST(CargoScan, AliasesAsCargoReadsThem) {
  // A true third field marks an alias read from a variable. lgc and cz bury their subcommand
  // behind global options and their values.
  const std::vector<CargoAlias> aliases{{"lgc", "--color never login"},
                                        {"cz", "-Z unstable-options --config net.retry=2 -v check"},
                                        {"my-login", "login", true},
                                        {"my-build", "build", true},
                                        {"file-b", "bench"},
                                        {"only-opts", "--color never"}};
  struct Case {
    const char* command;
    CommandFamily family;
    std::optional<std::string> alias_of;
  };
  const Case cases[] = {
      {"lgc", CommandFamily::Passthrough, "login"},
      {"cz", CommandFamily::Check, "check"},
      {"my_login", CommandFamily::Passthrough, "login"},
      {"my-login", CommandFamily::Passthrough, "login"},
      {"MY_BUILD", CommandFamily::Build, "build"},
      {"my_build", CommandFamily::Build, "build"},
      {"file-b", CommandFamily::Bench, "bench"},
      {"file_b", CommandFamily::External, std::nullopt},
      {"only-opts", CommandFamily::External, std::nullopt},
  };
  for (const auto& c : cases) {
    auto inv = scan_cargo_args({c.command});
    external_command_spec(inv, aliases);
    EXPECT_EQ(inv.family, c.family) << c.command;
    EXPECT_EQ(inv.alias_of, c.alias_of) << c.command;
  }
}

struct ConfigFixture {
  TempDir work;
  // The working directory is canonicalised so paths built from it compare equal to what the
  // resolver returns; it sits two levels deep so that its parent can hold its own .cargo
  // directory.
  fs::path dir = util::canonical_or_given(work.path()) / "p/sub";
  fs::path cargo_home = work / "home/cargo";
  ConfigFixture() { fs::create_directories(dir); }
};

TEST(CargoConfig, PrecedenceOriginsAndPaths) {
  ConfigFixture f;
  fs::path p = f.dir.parent_path();
  util::write_bytes(
      p / ".cargo/config.toml",
      "[build]\nrustc-wrapper = \"tools/w\"\ntarget-dir = \"out\"\ntarget = [\"x86_64-unknown-linux-gnu\", "
      "\"my.json\"]\n[target.b.runner]\n[target.a]\nrunner = \"r\"\n[target.c]\nrunner = [\"r\"]\n"
      "[profile.release]\nopt-level = 3\n[profile.release.package.foo]\ndebug = true\n"
      "[alias]\nt2 = [\"test\", \"--release\"]\n");
  // With config.toml present, the legacy config file in the same directory is never read.
  util::write_bytes(p / ".cargo/config", "[build]\nrustc-wrapper = \"never-read\"\n");
  // A nearer directory's alias overrides the farther one's.
  util::write_bytes(f.dir / ".cargo/config", "[alias]\nt2 = \"nearest\"\n");

  auto config = effective_cargo_config(f.dir, {}, f.cargo_home, util::Environment());
  EXPECT_TRUE(config.warnings.empty()) << config.warnings.front();
  ASSERT_TRUE(config.rustc_wrapper);
  // A relative wrapper path is resolved against p, the directory that holds .cargo.
  EXPECT_EQ(config.rustc_wrapper->value, (p / "tools/w").string());
  EXPECT_EQ(config.rustc_wrapper->origin, "cargo config " + (p / ".cargo/config.toml").string());
  // The target directory keeps the "./" joined before "out".
  EXPECT_EQ(config.target_dir, p / "./out");
  // A target ending in .json is turned into a path, and a plain triple is left as is.
  EXPECT_EQ(config.build_target, (Args{"x86_64-unknown-linux-gnu", (p / "my.json").string()}));
  // Only target a is listed; b has an empty runner table and c gives its runner as an array.
  EXPECT_EQ(config.runner_triples, Args{"a"});
  ASSERT_EQ(config.profile_keys.size(), 2u);
  // Profile settings are flattened into dotted keys below the profile name.
  EXPECT_EQ(config.profile_keys[0].first, "release.opt-level");
  EXPECT_EQ(config.profile_keys[1].first, "release.package.foo.debug");
  ASSERT_EQ(config.aliases.size(), 1u);
  EXPECT_EQ(config.aliases[0].expansion, "nearest");

  // --config values: the last wins, then the environment, then the files.
  const util::Environment wrapper(EnvVars{{"CARGO_BUILD_RUSTC_WRAPPER", "envw"}});
  // Of two --config values for one key the last wins, and it is resolved against the starting
  // directory.
  config = effective_cargo_config(f.dir, {"build.target-dir=\"a\"", "build.target-dir=\"b\""}, f.cargo_home, wrapper);
  EXPECT_EQ(config.target_dir, f.dir / "./b");
  EXPECT_EQ(config.rustc_wrapper, (Origin{"envw", "env CARGO_BUILD_RUSTC_WRAPPER"}));
  // A --config value beats the environment variable; its origin names a pseudo-file under the
  // starting directory's .cargo.
  config = effective_cargo_config(f.dir, {"build.rustc-wrapper=\"sccache\""}, f.cargo_home, wrapper);
  EXPECT_EQ(config.rustc_wrapper->value, "sccache");
  EXPECT_EQ(config.rustc_wrapper->origin, "cargo config " + (f.dir / ".cargo/<--config>").string());
}

TEST(CargoConfig, EnvironmentAndWarnings) {
  ConfigFixture f;
  // A truncated table header makes this config file unparseable.
  util::write_bytes(f.dir / ".cargo/config.toml", "[build\n");
  const std::pair<std::string, std::string> alias{"CARGO_ALIAS_MY_BUILD", "build --release"};
  const std::pair<std::string, std::string> profile{"CARGO_PROFILE_RELEASE_OPT_LEVEL", "3"};
  struct Case {
    std::optional<std::string> env;
    std::optional<Args> targets;
  };
  const Case cases[] = {
      {"[\"a\",\"b\"]", Args{"a", "b"}},
      {"[broken", std::nullopt},
      {"", Args{""}},
      {"x.json", Args{(f.dir / "x.json").string()}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars{alias, profile};
    if (c.env) vars.emplace_back("CARGO_BUILD_TARGET", *c.env);
    // "notes.txt" is not a key=value setting, so it produces the first warning.
    auto config = effective_cargo_config(f.dir, {"notes.txt"}, f.cargo_home, util::Environment(std::move(vars)));
    EXPECT_EQ(config.build_target, c.targets) << *c.env;
    ASSERT_EQ(config.warnings.size(), 2u);
    EXPECT_EQ(config.warnings[0], "--config notes.txt could not be interpreted for analysis");
    EXPECT_EQ(config.warnings[1], (f.dir / ".cargo/config.toml").string() + " could not be parsed for analysis");
    ASSERT_FALSE(config.aliases.empty());
    // CARGO_ALIAS_MY_BUILD becomes the alias "my-build" flagged as coming from a variable.
    EXPECT_EQ(config.aliases[0], (CargoAlias{"my-build", "build --release", true}));
  }
  // Profile keys from the environment are lowercased with underscores kept, and their origin names
  // the variable.
  auto keys = env_profile_keys(util::Environment({alias, profile}));
  EXPECT_NE(std::ranges::find(
                keys, std::pair<std::string, std::string>{"release_opt_level", "env CARGO_PROFILE_RELEASE_OPT_LEVEL"}),
            keys.end());

  EffectiveCargoConfig config;
  config.rustc_wrapper = Origin{"w", "x"};
  // An empty RUSTC_WRAPPER yields nothing even though the config names a wrapper.
  EXPECT_FALSE(rustc_wrapper_env(config, util::Environment(EnvVars{{"RUSTC_WRAPPER", ""}})));
}

TEST(CargoConfig, LinkedCargoDirectoryIsReadOnce) {
  ConfigFixture f;
  util::write_bytes(f.dir.parent_path() / ".cargo/config.toml", "[alias]\na = \"build\"\n");
  // The nearer .cargo is a link to the parent's, so both directories reach the same file.
  fs::create_directory_symlink(f.dir.parent_path() / ".cargo", f.dir / ".cargo");
  std::vector<fs::path> seen, files;
  // Sharing seen across both calls is what makes the second visit add nothing.
  for (const auto& d : {f.dir, f.dir.parent_path()}) find_cargo_config_file(d / ".cargo", seen, files);
  EXPECT_EQ(files.size(), 1u);
}

TEST(ExecGuard, RefusesOnlyItsOwnIdentity) {
  const auto& own = current_exe_path();
  ASSERT_TRUE(own.identity);
  struct Case {
    std::optional<std::string> guard;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, false},   {"123:bypass:", false},           {"garbage", false},
      {"1:locate:1.2", false}, {"1:a:b:" + *own.identity, true},
  };
  for (const auto& c : cases) {
    auto refusal =
        check_exec_guard(c.guard ? util::Environment(EnvVars{{"ZELKO_EXEC_GUARD", *c.guard}}) : util::Environment());
    EXPECT_EQ(refusal.has_value(), c.refused) << c.guard.value_or("(unset)");
    if (refusal) {
      EXPECT_EQ(*refusal, "refusing to run Cargo: the toolchain's `cargo` (" + own.path.string() +
                              ") is Zelkorin itself (session guard " + *c.guard +
                              "); a linked toolchain must hold a real Cargo");
    }
  }

  platform::Command command(own.path.string());
  // The guard variable set on the command ends with the label and the identity of the command's
  // program.
  guard_cargo_command(command, "upstream");
  ASSERT_EQ(command.env.size(), 1u);
  EXPECT_EQ(command.env[0].first, "ZELKO_EXEC_GUARD");
  EXPECT_TRUE(command.env[0].second->ends_with(":upstream:" + *own.identity));
  platform::Command bare("no-such-program-here");
  guard_cargo_command(bare, "bypass");
  // For a program that cannot be found, the identity part is empty, so the value ends with the
  // label and a colon.
  EXPECT_TRUE(bare.env[0].second->ends_with(":bypass:"));
}

TEST(NoopRunner, Forms) {
  // With the first flag false the no-op is just "--no-run" and no config is added.
  auto test = noop_runner_args(false, "/z/zelko", "t", false);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->extra_args, Args{"--no-run"});
  EXPECT_TRUE(test->config_args.empty());

  auto array = noop_runner_args(true, "/opt/my z/zel\"ko", "x86_64-unknown-linux-gnu", false);
  ASSERT_TRUE(array);
  // The array form escapes the quote in the path and adds two fixed arguments after it.
  EXPECT_EQ(array->config_args,
            (Args{"--config",
                  R"(target.x86_64-unknown-linux-gnu.runner=["/opt/my z/zel\"ko","__zelko","__zelko-noop-runner"])"}));
  // The string form is refused when the path contains white space, including an ideographic space.
  EXPECT_FALSE(noop_runner_args(true, "/opt/my z/zelko", "t", true));
  EXPECT_FALSE(noop_runner_args(true, "/opt/my\u3000z/zelko", "t", true));
  auto string = noop_runner_args(true, "/z/zelko", "t", true);
  ASSERT_TRUE(string);
  EXPECT_EQ(string->config_args, (Args{"--config", R"(target.t.runner="/z/zelko __zelko __zelko-noop-runner")"}));
}

}  // namespace

namespace {

config::EffectiveSettings output_settings(std::optional<std::string> output, std::string mode) {
  // Starts from the built-in defaults, records output as if set in config.toml only when given,
  // and always sets the mode.
  auto settings = config::builtin_defaults();
  if (output) settings.values["output"] = config::Setting{"config.toml", *output};
  settings.values["mode"].value = mode;
  return settings;
}

TEST(OutputMode, Table) {
  using M = OutputMode;
  struct Case {
    Args args;
    M mode;
    Args targets = {};
  };
  const Case cases[] = {
      {{"build"}, M::Render},
      {{"b"}, M::Render},
      {{"check"}, M::Render},
      {{"doc"}, M::Render},
      {{"clippy"}, M::Render},
      {{"build", "-v"}, M::CargoOwn},
      {{"build", "-vv"}, M::CargoOwn},
      {{"build", "-vvv"}, M::Render},
      {{"build", "--color=never"}, M::CargoOwn},
      {{"build", "--message-format", "short"}, M::CargoOwn},
      {{"build", "--quiet"}, M::CargoOwn},
      {{"run", "--", "-v"}, M::RenderThenRun},
      {{"test"}, M::RenderThenTest},
      {{"bench"}, M::RenderThenTest},
      {{"test", "--no-run"}, M::Render},
      {{"test", "--doc"}, M::CargoOwn},
      {{"test", "--no-run", "--doc"}, M::Render},
      {{"run"}, M::CargoOwn, {"a", "b"}},
      {{"run"}, M::CargoOwn, {"my-target.json"}},
      {{"run"}, M::RenderThenRun, {"x86_64-unknown-linux-gnu"}},
      {{"rustc"}, M::CargoOwn},
      {{"fix"}, M::CargoOwn},
      {{"clean"}, M::RenderText},
      {{"update"}, M::RenderText},
      {{"add", "foo"}, M::RenderText},
      {{"generate-lockfile"}, M::RenderText},
      {{"install", "foo"}, M::CargoOwn},
      {{"login"}, M::CargoOwn},
      {{"tree"}, M::RenderText},
      {{"metadata"}, M::RenderText},
      {{"tree", "-h"}, M::CargoOwn},
      {{"fmt"}, M::CargoOwn},
      {{"build", "--help"}, M::CargoOwn},
      {{}, M::CargoOwn},
      {{"my-tool"}, M::CargoOwn},
  };
  auto settings = output_settings("zelko", "fast");
  for (const auto& c : cases) {
    auto inv = scan_cargo_args(c.args);
    EXPECT_EQ(output_mode_for(inv, c.targets, c.args, settings, true), c.mode) << ::testing::PrintToString(c.args);
    // When the final argument is false, every case falls back to Cargo's own output.
    EXPECT_EQ(output_mode_for(inv, c.targets, c.args, settings, false), M::CargoOwn);
  }

  // A user alias is left alone.
  auto aliased = scan_cargo_args({"bb"});
  external_command_spec(aliased, {{"bb", "build"}});
  // Even though "bb" resolves to build, the alias gets Cargo's own output.
  EXPECT_EQ(output_mode_for(aliased, {}, {"bb"}, settings, true), M::CargoOwn);
}

TEST(OutputMode, Settings) {
  const Args build{"build"};
  auto inv = scan_cargo_args(build);
  // compat with output left at its default: Cargo's own output.
  auto compat = config::builtin_defaults();
  compat.values["mode"].value = std::string("compat");
  EXPECT_EQ(output_mode_for(inv, {}, build, compat, true), OutputMode::CargoOwn);
  // Setting output explicitly overrides compat mode's default.
  EXPECT_EQ(output_mode_for(inv, {}, build, output_settings("zelko", "compat"), true), OutputMode::Render);
  // output set to cargo wins even in fast mode.
  EXPECT_EQ(output_mode_for(inv, {}, build, output_settings("cargo", "fast"), true), OutputMode::CargoOwn);
  EXPECT_EQ(output_mode_for(inv, {}, build, config::builtin_defaults(), true), OutputMode::Render);
}

}  // namespace
