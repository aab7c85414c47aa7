#pragma once
// What the front end needs to know about a Cargo command before Cargo runs:
// the scanned command line, Cargo's own configuration as seen from a
// directory, and the guard that keeps the program from starting itself as
// Cargo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "platform/process.hpp"
#include "util/env.hpp"

namespace resolve {

namespace fs = std::filesystem;

enum class CommandFamily : std::uint8_t {
  Build,
  Check,
  Test,
  Bench,
  Run,
  Doc,
  Rustc,
  Clippy,
  Fix,
  Clean,
  Passthrough,
  Query,
  External
};

// The name session records use for a family.
std::string_view family_name(CommandFamily family);

// The families that compile the workspace's code: build, check, test, bench,
// run, doc, rustc, clippy and fix.
bool is_build_family(CommandFamily family);

struct CargoInvocation {
  std::optional<std::string> toolchain_override;
  std::optional<fs::path> directory;  // -C, as given
  std::optional<std::size_t> subcommand_index;
  std::optional<std::string> subcommand;
  std::optional<std::string> alias_of;
  CommandFamily family = CommandFamily::Query;
  std::optional<fs::path> manifest_path;
  std::optional<fs::path> target_dir;
  std::vector<std::string> targets;
  std::vector<std::string> configs;  // the --config values that take effect
  bool json_messages = false;
  bool release = false;
};

// Never fails and never touches the disk or the environment: Cargo stays the
// judge of what its command line means.
CargoInvocation scan_cargo_args(const std::vector<std::string>& args);
CommandFamily command_family(std::string_view word);
// The value the argument at `index` gives to `name` ("--x v" or "--x=v").
std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t index, std::string_view name);

// A value of Cargo's configuration and where it came from.
struct Origin {
  std::string value;
  std::string origin;
  bool operator==(const Origin&) const = default;
};

// One of Cargo's aliases. One set by a CARGO_ALIAS_ variable is found as
// Cargo finds it, by the variable's spelling: CARGO_ALIAS_MY_BUILD serves
// my-build and my_build alike.
struct CargoAlias {
  std::string name;  // from a variable: lower case, "-" for "_"
  std::string expansion;
  bool from_env = false;
  bool operator==(const CargoAlias&) const = default;
};

struct EffectiveCargoConfig {
  std::vector<CargoAlias> aliases;  // lookup order; the first that serves a name wins
  std::vector<std::string> runner_triples;
  std::vector<std::pair<std::string, std::string>> profile_keys;  // (key, origin)
  std::vector<std::string> warnings;
  std::optional<Origin> rustc_wrapper;
  std::optional<fs::path> target_dir;
  std::optional<std::vector<std::string>> build_target;
  // Where compiler flags are configured: ("build.rustflags" or
  // "target.<triple>.rustflags", origin), first file first.
  std::vector<std::pair<std::string, std::string>> rustflags;
};

// Cargo's configuration for `dir`, read the way Cargo reads it, for the few
// keys the front end acts on: the files from `dir` upwards, then the one in
// `cargo_home`. Problems become warnings, never errors.
EffectiveCargoConfig effective_cargo_config(const fs::path& dir, const std::vector<std::string>& configs,
                                            const fs::path& cargo_home);
// The same with the CARGO_ variables of `env`.
EffectiveCargoConfig effective_cargo_config(const fs::path& dir, const std::vector<std::string>& configs,
                                            const fs::path& cargo_home, const util::Environment& env);
void find_cargo_config_file(const fs::path& cargo_dir, std::vector<fs::path>& seen, std::vector<fs::path>& files);
void read_cargo_config_file(const fs::path& dir, const toml::table& table, const fs::path& origin_path,
                            EffectiveCargoConfig& config);
std::string resolve_config_path(std::string_view value, const fs::path& origin_path);
std::optional<std::vector<std::string>> config_target_list(const toml::node& value, const fs::path& base);
void flatten_toml_keys(const std::string& prefix, const toml::node& value, std::vector<std::string>& out);
std::vector<std::pair<std::string, std::string>> manifest_profile_keys(const fs::path& dir);
std::vector<std::pair<std::string, std::string>> env_profile_keys();
std::vector<std::pair<std::string, std::string>> env_profile_keys(const util::Environment& env);
std::optional<Origin> rustc_wrapper_env(const EffectiveCargoConfig& config);
std::optional<Origin> rustc_wrapper_env(const EffectiveCargoConfig& config, const util::Environment& env);

// Follows user aliases of an unknown subcommand to a built-in one; an
// expansion is read as a command line, past global options and their values.
void external_command_spec(CargoInvocation& invocation, const std::vector<CargoAlias>& aliases);
std::vector<std::string> build_targets(const CargoInvocation& invocation, const EffectiveCargoConfig& config);

enum class OutputMode : std::uint8_t {
  RenderThenTest = 0,
  RenderThenRun = 1,
  CargoOwn = 2,
  Render = 3,
  RenderText = 5
};

// The modes of `test`, `bench` and `run`: a rendered build that does not run
// what it built, then a second Cargo run that does.
bool builds_then_runs(OutputMode mode);

// Whether the session renders Cargo's output, and how; `invocation` is taken
// after alias resolution.
OutputMode output_mode(const CargoInvocation& invocation, const std::vector<std::string>& build_targets,
                       const std::vector<std::string>& args, const config::EffectiveSettings& settings);
// The same, with the terminal test's answer given.
OutputMode output_mode_for(const CargoInvocation& invocation, const std::vector<std::string>& build_targets,
                           const std::vector<std::string>& args, const config::EffectiveSettings& settings,
                           bool stderr_is_terminal);

// The running program: its canonical path (empty when unknown) and identity.
struct OwnExe {
  fs::path path;
  std::optional<std::string> identity;  // "<volume>.<index>"
};
const OwnExe& current_exe_path();
std::optional<std::string> identity_text(const fs::path& path);

// Marks a child Cargo with ZELKO_EXEC_GUARD naming the file it will run.
void guard_cargo_command(platform::Command& command, std::string_view tag);
// A refusal message when this process is the Cargo a parent meant to run.
std::optional<std::string> check_exec_guard();
std::optional<std::string> check_exec_guard(const util::Environment& env);
// The program started on its own command words, whatever its name.
platform::Command hidden_command_args(const fs::path& program);

struct NoopRunner {
  std::vector<std::string> extra_args;
  std::vector<std::string> config_args;
};
std::optional<NoopRunner> noop_runner_args(bool is_run, const fs::path& program, std::string_view triple,
                                           bool user_string_runner);

}  // namespace resolve
