#pragma once
// The configuration: the built-in key table, validation of values by kind,
// and the effective settings laid together from defaults, the user's and the
// repository's config.toml and the ZELKO_ environment variables.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace config {

namespace fs = std::filesystem;

// What a key's values look like; the order is the table's and never changes.
enum class ConfigKind : std::uint8_t { Text, Choice, Bool, Int, Size, Threads, Duration };

// The keys, one enumerator for each row of the key table and in the table's
// order: code names a key by its enumerator, so a misspelt key does not
// compile, and the key's text, default and description come from its row.
enum class Key : std::uint8_t {
  Output,
  Mode,
  CompatibilityNestedCargo,
  CompatibilityUnknownCommand,
  MeasurementEnabled,
  MeasurementReport,
  MeasurementFinalize,
  MeasurementCargoJson,
  MeasurementStrict,
  MeasurementKeepRuns,
  MeasurementKeepRawEvents,
  IncrementalLocalDev,
  IncrementalCi,
  CacheProvider,
  FastFrontendThreads,
  FastEarlyCutoff,
  FastLinker,
  CacheArtifacts,
  CacheArtifactsMinLinkMs,
  BuildVariant,
  CacheMaxSize,
  CacheMinFree,
  CacheWorkingWindow,
  CacheGc,
  CacheFail,
  ArtifactsInventory,
  ArtifactsStaleDays,
  CiBudgetPolicy,
  CiBaseline,
  CiEnforceOnBuild,
  SelfUpdateCheck,
  SelfUpdateUrl,
  ToolchainAutoUpdate,
  ToolchainDistServer,
  SecurityPersistEnvironment,
  SecurityRedactPathHome,
  BenchmarkAllowMutation,
};

// One row of the key table.
struct ConfigKeySpec {
  Key id;  // the row's own enumerator
  ConfigKind kind;
  std::span<const std::string_view> choices;  // empty unless kind is Choice
  std::string_view key;
  std::string_view default_value;
  std::string_view description;
  std::string_view env;  // the key's own variable; empty: derived from the key
};

inline constexpr std::size_t CONFIG_KEY_COUNT = 37;
static_assert(static_cast<std::size_t>(Key::BenchmarkAllowMutation) + 1 == CONFIG_KEY_COUNT);

// The key table, in the order `policy explain` shows it.
extern const std::array<ConfigKeySpec, CONFIG_KEY_COUNT> CONFIG_KEYS;

// The row of a key, or null when no row has exactly that key.
const ConfigKeySpec* find_key(std::string_view key);

const ConfigKeySpec& key_spec(Key key);
// The key as configuration files and messages write it ("cache.max-size").
std::string_view key_name(Key key);

// A validated value: Text for the kinds text, choice, size, threads and
// duration; Bool for bool; Int (never negative) for int.
using SettingValue = std::variant<std::string, bool, std::int64_t>;

// Validates one value of a key. `source` says where the text came from and
// appears only in the error.
util::Result<SettingValue> parse_value(const ConfigKeySpec& spec, std::string_view text, std::string_view source);

std::string env_var_name(const ConfigKeySpec& spec);

// Text quoted and escaped (util::quote_text), with URL user information
// redacted; a boolean as true/false, an integer in decimal.
std::string display_value(const SettingValue& value);

// A validated working window ("8h", "1.5m") in nanoseconds; nothing for "off"
// and for anything unreadable or not above zero.
std::optional<std::uint64_t> parse_duration_setting(std::string_view text);

// Fast mode's thread count for rustc's parallel front end; nothing for none.
std::optional<std::uint32_t> frontend_threads(std::string_view text);

// One effective value and where it came from: "default", "env NAME", or a
// configuration file's path.
struct Setting {
  std::string source;
  SettingValue value;
};

struct EffectiveSettings {
  std::optional<fs::path> repository_config;           // the repository file merged, as found
  std::map<std::string, Setting, std::less<>> values;  // one entry per key, byte order
};

// One row of `policy explain`.
struct ExplainRow {
  std::string value;
  std::string source;
  std::string env;
  std::string key;
  std::string description;
};

// The ZELKO_ variables a session sets for the processes under it; they name
// no key but are not mistakes.
inline constexpr std::array<std::string_view, 8> INTERNAL_ENV_VARS = {
    "ZELKO_HOME",       "ZELKO_ENGINE",       "ZELKO_EVENT_DIR",     "ZELKO_SESSION_ID",
    "ZELKO_EXEC_GUARD", "ZELKO_WRAPPER_FAIL", "ZELKO_INNER_WRAPPER", "ZELKO_MANAGED_TARGET_DIR",
};

// Defaults < the user's `user_config` (the home's config.toml, Layout::config_file)
// < nearest .zelko/config.toml from `start_dir` up < ZELKO_ variables. All or
// nothing: the first error is the result.
util::Result<EffectiveSettings> load_effective_settings(const fs::path& start_dir, const fs::path& user_config);
// The same with the ZELKO_ variables of `env`.
util::Result<EffectiveSettings> load_effective_settings(const fs::path& start_dir, const fs::path& user_config,
                                                        const util::Environment& env);

// The 37 defaults, each with source "default".
EffectiveSettings builtin_defaults();

// Lays one configuration file over `settings`; a missing file changes nothing.
// On error, members before the failing one may have been applied.
util::Result<void> merge_config_file(EffectiveSettings& settings, const fs::path& path);

// The nearest `<dir>/.zelko/config.toml` from `start_dir` up, lexically.
std::optional<fs::path> repository_config_path(const fs::path& start_dir);

// Typed reads; a missing key or a value of another kind gives "", 0, false.
std::string get_text(const EffectiveSettings& settings, Key key);
std::int64_t get_int(const EffectiveSettings& settings, Key key);
bool get_bool(const EffectiveSettings& settings, Key key);
std::string source_of(const EffectiveSettings& settings, Key key);

std::vector<ExplainRow> explain_rows(const EffectiveSettings& settings);

// ", sourced from FILE:LINE" for each shell start-up file of a chain, the
// last one first; empty for an empty chain.
std::string format_sourced_from(const std::vector<std::pair<fs::path, std::uint64_t>>& chain);
// The same with the user's home `env` names.
std::string format_sourced_from(const std::vector<std::pair<fs::path, std::uint64_t>>& chain,
                                const util::Environment& env);

}  // namespace config
