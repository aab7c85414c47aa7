/*
 * Tests the configuration layer: the key table and the environment variable name of each key, the
 * parsing, storing and display of each kind of value, and the loading of effective settings.
 * Loading starts from the built-in defaults, then the user file the caller names, then the nearest
 * repository file found upward from the start directory, then the program's environment variables,
 * each later layer overriding a key and recording itself as its source. The Settings fixture gives
 * each test a temporary directory and a private variable list, which it passes to the loader as
 * its environment.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/toml_value.hpp"
#include "support.hpp"

namespace {

using testing_support::EnvVars;

using testing_support::TempDir;
namespace fs = std::filesystem;
using config::SettingValue;

// Throws when the key is not in the table, so a misspelt key in a case aborts the test instead of
// passing a bad spec on.
const config::ConfigKeySpec& spec(std::string_view key) {
  const auto* found = config::find_key(key);
  if (!found) throw std::runtime_error("no key " + std::string(key));
  return *found;
}

SettingValue text(const char* s) { return SettingValue(std::string(s)); }

// Creates the parent directories first and writes in binary mode, so the bytes reach the file
// unchanged, including the invalid UTF-8 one test needs.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// ---------------------------------------------------------------- the table

TEST(ConfigKeys, TableHoldsEachKeyOnceWithItsVariable) {
  // The sets catch duplicates: each key and each derived variable name must be new when inserted,
  // and a row has choices exactly when its kind is Choice.
  std::set<std::string_view> keys;
  std::set<std::string> vars;
  for (const auto& row : config::CONFIG_KEYS) {
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    EXPECT_TRUE(vars.insert(config::env_var_name(row)).second) << row.key;
    EXPECT_EQ(row.choices.empty(), row.kind != config::ConfigKind::Choice) << row.key;
    EXPECT_FALSE(row.description.empty()) << row.key;
  }
  // The explain rows read later by index (1 for mode, 9 for keep-runs, 20 for cache.max-size, 36
  // for the last row) follow this table order.
  EXPECT_EQ(config::CONFIG_KEYS.front().key, "output");
  EXPECT_EQ(config::CONFIG_KEYS.back().key, "benchmark.allow-mutation");

  struct Case {
    const char* key;
    const char* env;
  } cases[] = {
      {"output", "ZELKO_OUTPUT"},
      {"compatibility.nested-cargo", "ZELKO_NESTED"},
      {"compatibility.unknown-command", "ZELKO_COMPATIBILITY_UNKNOWN_COMMAND"},
      {"measurement.report", "ZELKO_REPORT"},
      {"measurement.keep-runs", "ZELKO_MEASUREMENT_KEEP_RUNS"},
      {"fast.early-cutoff", "ZELKO_EARLY_CUTOFF"},
      {"cache.artifacts-min-link-ms", "ZELKO_CACHE_ARTIFACTS_MIN_LINK_MS"},
      {"cache.max-size", "ZELKO_CACHE_MAX_SIZE"},
      {"self.update-url", "ZELKO_UPDATE_URL"},
      {"toolchain.dist-server", "ZELKO_DIST_SERVER"},
      {"security.redact-path-home", "ZELKO_SECURITY_REDACT_PATH_HOME"},
  };
  // Most variables are the prefix plus the key in upper case with dots and dashes turned into
  // underscores, as for measurement.keep-runs; some rows carry a shorter name of their own, as
  // compatibility.nested-cargo does.
  for (const auto& c : cases) EXPECT_EQ(config::env_var_name(spec(c.key)), c.env);
  // The dist-server row's default and description are pinned verbatim, so editing either text
  // breaks this test.
  EXPECT_EQ(spec("toolchain.dist-server").default_value, "https://static.rust-lang.org");
  EXPECT_EQ(spec("toolchain.dist-server").description,
            "where Zelkorin downloads Rust releases from (a mirror of static.rust-lang.org)");
}

// Code names a key by its enumerator: each must read the row of its own key.
TEST(ConfigKeys, EachEnumeratorReadsItsOwnRow) {
  struct Case {
    config::Key key;
    std::string_view text;
  } cases[] = {
      {config::Key::Output, "output"},
      {config::Key::Mode, "mode"},
      {config::Key::CompatibilityNestedCargo, "compatibility.nested-cargo"},
      {config::Key::CompatibilityUnknownCommand, "compatibility.unknown-command"},
      {config::Key::MeasurementEnabled, "measurement.enabled"},
      {config::Key::MeasurementReport, "measurement.report"},
      {config::Key::MeasurementFinalize, "measurement.finalize"},
      {config::Key::MeasurementCargoJson, "measurement.cargo-json"},
      {config::Key::MeasurementStrict, "measurement.strict"},
      {config::Key::MeasurementKeepRuns, "measurement.keep-runs"},
      {config::Key::MeasurementKeepRawEvents, "measurement.keep-raw-events"},
      {config::Key::IncrementalLocalDev, "incremental.local-dev"},
      {config::Key::IncrementalCi, "incremental.ci"},
      {config::Key::CacheProvider, "cache.provider"},
      {config::Key::FastFrontendThreads, "fast.frontend-threads"},
      {config::Key::FastEarlyCutoff, "fast.early-cutoff"},
      {config::Key::FastLinker, "fast.linker"},
      {config::Key::CacheArtifacts, "cache.artifacts"},
      {config::Key::CacheArtifactsMinLinkMs, "cache.artifacts-min-link-ms"},
      {config::Key::BuildVariant, "build.variant"},
      {config::Key::CacheMaxSize, "cache.max-size"},
      {config::Key::CacheMinFree, "cache.min-free"},
      {config::Key::CacheWorkingWindow, "cache.working-window"},
      {config::Key::CacheGc, "cache.gc"},
      {config::Key::CacheFail, "cache.fail"},
      {config::Key::ArtifactsInventory, "artifacts.inventory"},
      {config::Key::ArtifactsStaleDays, "artifacts.stale-days"},
      {config::Key::CiBudgetPolicy, "ci.budget-policy"},
      {config::Key::CiBaseline, "ci.baseline"},
      {config::Key::CiEnforceOnBuild, "ci.enforce-on-build"},
      {config::Key::SelfUpdateCheck, "self.update-check"},
      {config::Key::SelfUpdateUrl, "self.update-url"},
      {config::Key::ToolchainAutoUpdate, "toolchain.auto-update"},
      {config::Key::ToolchainDistServer, "toolchain.dist-server"},
      {config::Key::SecurityPersistEnvironment, "security.persist-environment"},
      {config::Key::SecurityRedactPathHome, "security.redact-path-home"},
      {config::Key::BenchmarkAllowMutation, "benchmark.allow-mutation"},
  };
  // Comparing addresses shows key_spec returns the very row find_key finds, not a copy with the
  // same content.
  for (const auto& c : cases) {
    EXPECT_EQ(config::key_name(c.key), c.text);
    EXPECT_EQ(&config::key_spec(c.key), config::find_key(c.text)) << c.text;
  }
}

TEST(ConfigKeys, DefaultsAreValidAndStoredByKind) {
  // The defaults hold one value per table row, each with default as its source, and name no
  // repository file.
  auto defaults = config::builtin_defaults();
  EXPECT_FALSE(defaults.repository_config);
  ASSERT_EQ(defaults.values.size(), config::CONFIG_KEYS.size());
  for (const auto& [key, setting] : defaults.values) EXPECT_EQ(setting.source, "default") << key;
  EXPECT_EQ(defaults.values.begin()->first, "artifacts.inventory");  // byte order, not table order
  EXPECT_EQ(config::get_text(defaults, config::Key::Mode), "fast");
  EXPECT_EQ(config::get_text(defaults, config::Key::BuildVariant), "");
  EXPECT_EQ(config::get_text(defaults, config::Key::CacheWorkingWindow), "8h");
  EXPECT_EQ(config::get_int(defaults, config::Key::MeasurementKeepRuns), 200);
  EXPECT_TRUE(config::get_bool(defaults, config::Key::MeasurementEnabled));
  EXPECT_FALSE(config::get_bool(defaults, config::Key::MeasurementStrict));
  // Asking for the wrong kind or a missing key gives the neutral value.
  EXPECT_EQ(config::get_text(defaults, config::Key::MeasurementEnabled), "");
  EXPECT_EQ(config::get_int(defaults, config::Key::Mode), 0);
  // A default-constructed set has no values, yet reports default as the source and false for a
  // boolean.
  const config::EffectiveSettings missing;
  EXPECT_FALSE(config::get_bool(missing, config::Key::MeasurementEnabled));
  EXPECT_EQ(config::source_of(missing, config::Key::Mode), "default");
}

// ---------------------------------------------------------------- values

TEST(ConfigValues, EachKindAcceptsItsFormsAndStoresThem) {
  // Sizes use binary multiples and are stored as a byte count in text: 40GiB is 40 × 2^30 =
  // 42949672960 and 1.5k is 1.5 × 1024 = 1536. A share of the disk keeps its text as written,
  // spaces and exponent included, but must be above 0 and at most 100; zero sizes are refused.
  struct Case {
    const char* key;
    std::string input;
    std::optional<SettingValue> stored;  // nothing: refused
  } cases[] = {
      {"build.variant", "", text("")},
      {"build.variant", " any \"thing\" ", text(" any \"thing\" ")},
      {"output", "cargo", text("cargo")},
      {"mode", "Fast", std::nullopt},
      {"mode", " fast", std::nullopt},
      {"measurement.strict", "TRUE", SettingValue(true)},
      {"measurement.strict", "Yes", SettingValue(true)},
      {"measurement.strict", "ON", SettingValue(true)},
      {"measurement.strict", "1", SettingValue(true)},
      {"measurement.strict", "Off", SettingValue(false)},
      {"measurement.strict", "no", SettingValue(false)},
      {"measurement.strict", "0", SettingValue(false)},
      {"measurement.strict", "false", SettingValue(false)},
      {"measurement.strict", "y", std::nullopt},
      {"measurement.strict", "t", std::nullopt},
      {"measurement.strict", " true", std::nullopt},
      {"measurement.strict", "", std::nullopt},
      {"measurement.keep-runs", "-0", SettingValue(std::int64_t{0})},
      {"measurement.keep-runs", "+7", SettingValue(std::int64_t{7})},
      {"measurement.keep-runs", "07", SettingValue(std::int64_t{7})},
      {"measurement.keep-runs", "9223372036854775807", SettingValue(std::int64_t{9223372036854775807})},
      {"measurement.keep-runs", "9223372036854775808", std::nullopt},
      {"measurement.keep-runs", "-1", std::nullopt},
      {"measurement.keep-runs", "1e3", std::nullopt},
      {"measurement.keep-runs", "1_000", std::nullopt},
      {"measurement.keep-runs", "+-1", std::nullopt},
      {"measurement.keep-runs", "-", std::nullopt},
      {"measurement.keep-runs", "", std::nullopt},
      {"cache.max-size", "auto", text("auto")},
      {"cache.max-size", "Auto", std::nullopt},
      {"cache.max-size", "40GiB", text("42949672960")},
      {"cache.max-size", "1.5k", text("1536")},
      {"cache.max-size", "40", text("40")},
      {"cache.max-size", "100%", text("100%")},
      {"cache.max-size", " 10 %", text(" 10 %")},
      {"cache.max-size", "1e1%", text("1e1%")},
      {"cache.max-size", "0%", std::nullopt},
      {"cache.max-size", "100.5%", std::nullopt},
      {"cache.max-size", "inf%", std::nullopt},
      {"cache.max-size", "nan%", std::nullopt},
      {"cache.max-size", "%", std::nullopt},
      {"cache.max-size", "0", std::nullopt},
      {"cache.max-size", "0GiB", std::nullopt},
      {"cache.max-size", "5 PiB", std::nullopt},
      {"cache.min-free", "", std::nullopt},
      {"fast.frontend-threads", "auto", text("auto")},
      {"fast.frontend-threads", "off", text("off")},
      {"fast.frontend-threads", "2", text("2")},
      {"fast.frontend-threads", "+2", text("+2")},
      {"fast.frontend-threads", "4294967295", text("4294967295")},
      {"fast.frontend-threads", "4294967296", std::nullopt},
      {"fast.frontend-threads", "1", std::nullopt},
      {"fast.frontend-threads", "0", std::nullopt},
      {"fast.frontend-threads", "-2", std::nullopt},
      {"fast.frontend-threads", "+", std::nullopt},
      {"fast.frontend-threads", "Auto", std::nullopt},
      {"fast.frontend-threads", "", std::nullopt},
      {"cache.working-window", "8h", text("8h")},
      {"cache.working-window", "90m", text("90m")},
      {"cache.working-window", "600s", text("600s")},
      {"cache.working-window", "1.5h", text("1.5h")},
      {"cache.working-window", "off", text("off")},
      {"cache.working-window", "8H", std::nullopt},
      {"cache.working-window", "1d", std::nullopt},
      {"cache.working-window", "0h", std::nullopt},
      {"cache.working-window", "h", std::nullopt},
      {"cache.working-window", " 8h", std::nullopt},
      {"cache.working-window", "", std::nullopt},
  };
  // parse_value returns the stored form or an error, and the source only feeds the message.
  // Booleans take true, yes, on, 1 and their opposites in any letter case but without spaces;
  // integers allow a sign, leading zeros and -0, up to INT64_MAX, but no exponent or underscores.
  for (const auto& c : cases) {
    auto result = config::parse_value(spec(c.key), c.input, "default");
    // Thread counts are kept as written, sign included, from 2 up to 4294967295, the uint32
    // maximum; working windows need a positive amount and a lower-case h, m or s, with nothing
    // before the number.
    if (c.stored) {
      ASSERT_TRUE(result) << c.key << " " << c.input << ": " << result.error().message;
      EXPECT_EQ(*result, *c.stored) << c.key << " " << c.input;
    } else {
      EXPECT_FALSE(result) << c.key << " \"" << c.input << "\" was accepted";
    }
  }
}

// The message quotes the input with escapes, names the key in backticks and the source as given,
// then states what the kind expects; a choice lists its options in table order. In the last case
// the quote, backslash and newline all come back escaped.
TEST(ConfigValues, RefusalNamesValueKeySourceAndExpectation) {
  struct Case {
    const char* key;
    const char* input;
    const char* source;
    const char* message;
  } cases[] = {
      {"mode", "turbo", "env ZELKO_MODE",
       "invalid value \"turbo\" for `mode` from env ZELKO_MODE: expected one of fast, compat"},
      {"output", "x", "/w/.zelko/config.toml",
       "invalid value \"x\" for `output` from /w/.zelko/config.toml: expected one of zelko, cargo"},
      {"incremental.ci", "", "default",
       "invalid value \"\" for `incremental.ci` from default: expected one of cargo-default, on, off, experiment"},
      {"measurement.enabled", "y", "default",
       "invalid value \"y\" for `measurement.enabled` from default: expected a boolean"},
      {"artifacts.stale-days", "-3", "default",
       "invalid value \"-3\" for `artifacts.stale-days` from default: expected a non-negative integer"},
      {"cache.min-free", "0%", "default",
       "invalid value \"0%\" for `cache.min-free` from default: expected auto, a size such as 40GiB, or a share "
       "of the disk such as 10%"},
      {"fast.frontend-threads", "1", "default",
       "invalid value \"1\" for `fast.frontend-threads` from default: expected auto, off, or a thread count of at "
       "least 2"},
      {"cache.working-window", "1d", "default",
       "invalid value \"1d\" for `cache.working-window` from default: expected off, or a length of time with its "
       "unit such as 8h, 90m or 600s"},
      {"mode", "a\"b\\\n", "default",
       "invalid value \"a\\\"b\\\\\\n\" for `mode` from default: expected one of fast, compat"},
  };
  for (const auto& c : cases) {
    auto result = config::parse_value(spec(c.key), c.input, c.source);
    ASSERT_FALSE(result) << c.key;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ConfigValues, DisplayQuotesAndEscapesText) {
  struct Case {
    SettingValue value;
    std::string shown;
  } cases[] = {
      {text("fast"), "\"fast\""},
      {text(""), "\"\""},
      {text("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\""},
      {SettingValue(std::string("\t\r\n\0x", 5)), "\"\\t\\r\\n\\0x\""},
      {text("\x1b[1m\x7f"), "\"\\u{1b}[1m\\u{7f}\""},
      {text("a\u200bb\u00a0c"), "\"a\\u{200b}b\\u{a0}c\""},
      {text("caf\u00e9 \u65e5\u672c it's"), "\"caf\u00e9 \u65e5\u672c it's\""},
      {SettingValue(true), "true"},
      {SettingValue(false), "false"},
      {SettingValue(std::int64_t{300}), "300"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::display_value(c.value), c.shown);
}

// Worked: 8h is 8 × 3600 s × 10^9 = 28,800,000,000,000 ns and 1.5m is 90 s; 1e-9s gives 1 ns, and
// 1e300h saturates at the uint64 maximum. Zero, negative, infinite or NaN amounts, a space before
// the unit, ms and off all give no duration, although parse_value stores off.
TEST(ConfigValues, WorkingWindowInNanoseconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ns;
  } cases[] = {
      {"8h", 28'800'000'000'000ull}, {"1.5m", 90'000'000'000ull},
      {"600s", 600'000'000'000ull},  {"1e-9s", 1},
      {"+2s", 2'000'000'000ull},     {".5h", 1'800'000'000'000ull},
      {"5.s", 5'000'000'000ull},     {"1e300h", std::numeric_limits<std::uint64_t>::max()},
      {"0s", std::nullopt},          {"-1h", std::nullopt},
      {"infh", std::nullopt},        {"nanm", std::nullopt},
      {"1 h", std::nullopt},         {"5ms", std::nullopt},
      {"off", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parse_duration_setting(c.text), c.ns) << c.text;
}

TEST(ConfigValues, FrontendThreads) {
  // hardware_concurrency may report 0, so the count is floored at 1 before applying the rule the
  // test expects: auto means min(cpus, 8) given at least 4 CPUs, so 16 CPUs give 8 and 2 give
  // none.
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::optional<std::uint32_t> automatic;
  if (cpus >= 4) automatic = std::min(cpus, 8u);
  struct Case {
    const char* text;
    std::optional<std::uint32_t> threads;
  } cases[] = {
      {"", std::nullopt},  {"+", std::nullopt}, {"-", std::nullopt}, {"off", std::nullopt},
      {"auto", automatic}, {"2", 2u},           {"+16", 16u},        {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::frontend_threads(c.text), c.threads) << c.text;
}

// Each TOML type is checked before the value: integer keys refuse negatives as a type error,
// boolean keys refuse integer 1 but parse the string "1" as text, sizes take an integer as its
// text but not a float, and text keys refuse dates, arrays and tables. The thread key turns
// integer 1 into text and then fails on the value, not the type.
TEST(ConfigValues, TomlValuesByType) {
  auto doc = toml::parse(R"(
    neg = -1
    one = 1
    forty = 40
    fifty = 50
    str_one = "1"
    yes = true
    float = 10.5
    date = 2024-01-01
    list = ["a"]
    table = { a = 1 }
  )");
  struct Case {
    const char* key;
    const char* member;
    std::optional<SettingValue> stored;  // nothing: an error, given below
    const char* error = "";
  } cases[] = {
      {"measurement.keep-runs", "neg", std::nullopt, "invalid type for `measurement.keep-runs` from F"},
      {"measurement.keep-runs", "fifty", SettingValue(std::int64_t{50})},
      {"measurement.enabled", "one", std::nullopt, "invalid type for `measurement.enabled` from F"},
      {"measurement.enabled", "str_one", SettingValue(true)},
      {"measurement.enabled", "yes", SettingValue(true)},
      {"cache.max-size", "forty", text("40")},
      {"cache.max-size", "float", std::nullopt, "invalid type for `cache.max-size` from F"},
      {"fast.frontend-threads", "one", std::nullopt,
       "invalid value \"1\" for `fast.frontend-threads` from F: expected auto, off, or a thread count of at least 2"},
      {"cache.working-window", "forty", std::nullopt, "invalid type for `cache.working-window` from F"},
      {"mode", "yes", std::nullopt, "invalid type for `mode` from F"},
      {"build.variant", "date", std::nullopt, "invalid type for `build.variant` from F"},
      {"build.variant", "list", std::nullopt, "invalid type for `build.variant` from F"},
      {"build.variant", "table", std::nullopt, "invalid type for `build.variant` from F"},
  };
  for (const auto& c : cases) {
    // doc.get returns a pointer to the named member; each member named in the cases exists in the
    // document above.
    auto result = config::from_toml_value(spec(c.key), *doc.get(c.member), "F");
    if (c.stored) {
      ASSERT_TRUE(result) << c.key << " " << c.member << ": " << result.error().message;
      EXPECT_EQ(*result, *c.stored) << c.key << " " << c.member;
    } else {
      ASSERT_FALSE(result) << c.key << " " << c.member;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// Each startup file comes with its line; they are printed last first, with the home directory
// shortened to ~, and an empty list gives an empty string.
TEST(ConfigSourcedFrom, LastStartupFileFirst) {
  const util::Environment home(EnvVars{{"HOME", "/home/ann"}});
  EXPECT_EQ(config::format_sourced_from({}, home), "");
  EXPECT_EQ(config::format_sourced_from({{"/home/ann/.bashrc", 12}}, home), ", sourced from ~/.bashrc:12");
  EXPECT_EQ(
      config::format_sourced_from({{"/etc/profile", 3}, {"/home/ann/.profile", 40}, {"/home/ann/.bashrc", 7}}, home),
      ", sourced from ~/.bashrc:7, sourced from ~/.profile:40, sourced from /etc/profile:3");
}

// ---------------------------------------------------------------- loading

// Runs each test with no ZELKO_ variables but a home of its own.
class Settings : public ::testing::Test {
 protected:
  // Points the home variable into the temporary directory; that directory is created only when a
  // test writes into it.
  void SetUp() override { set_var("ZELKO_HOME", home().string()); }
  fs::path home() const { return dir_ / "home"; }
  fs::path user_file() const { return home() / "config.toml"; }
  fs::path root() const { return dir_.path(); }

  // Removes every entry with that name, so after set_var a name appears once and the loader sees a
  // single value for it.
  void unset_var(std::string_view name) {
    std::erase_if(vars_, [&](const auto& var) { return var.first == name; });
  }
  void set_var(std::string name, std::string value) {
    unset_var(name);
    vars_.emplace_back(std::move(name), std::move(value));
  }
  // Builds the environment from the list on each call, so a change made with set_var or unset_var
  // shows in the next load.
  util::Environment env() const { return util::Environment(vars_); }

  // The start directory is where the upward search for a repository file begins; the user file is
  // always the fixture's own path.
  util::Result<config::EffectiveSettings> load(const fs::path& start) {
    return config::load_effective_settings(start, user_file(), env());
  }
  // Turns success into the marker (loaded) so a test can compare one string whether loading passed
  // or failed.
  std::string load_error(const fs::path& start) {
    auto result = load(start);
    return result ? std::string("(loaded)") : result.error().message;
  }

  // Home, the user file and all repositories of a test live under this directory.
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST_F(Settings, NothingConfiguredGivesTheDefaults) {
  auto settings = load(root());
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_FALSE(settings->repository_config);
  auto defaults = config::builtin_defaults();
  ASSERT_EQ(settings->values.size(), defaults.values.size());
  for (const auto& [key, setting] : settings->values) {
    EXPECT_EQ(setting.source, "default") << key;
    EXPECT_EQ(setting.value, defaults.values.at(key).value) << key;
  }
}

// The user's file is the one the caller names (the layout's), not one found
// again from ZELKO_HOME.
TEST_F(Settings, UserFileIsTheOneGiven) {
  // The fixture's user file says compat and the given one fast, so the result shows the given path
  // was read and the other ignored.
  write(user_file(), "mode = \"compat\"\n");
  const fs::path given = root() / "elsewhere/config.toml";
  write(given, "mode = \"fast\"\n");
  auto settings = config::load_effective_settings(root(), given, env());
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(config::get_text(*settings, config::Key::Mode), "fast");
  EXPECT_EQ(config::source_of(*settings, config::Key::Mode), given.string());
}

// The repository file beats the user file for cache.max-size, 2 × 2^30 = 2147483648 bytes, while
// keys it does not set keep the user file's value and source, and keys no file sets stay default.
TEST_F(Settings, LaterLayersWinAndKeepTheirSource) {
  write(user_file(), "mode = \"compat\"\n[cache]\nmax-size = \"1GiB\"\ngc = \"off\"\n");
  fs::path repo = root() / "repo";
  fs::path repo_file = repo / ".zelko/config.toml";
  write(repo_file, "cache.max-size = \"2GiB\"\n[measurement]\nkeep-runs = 5\n");
  fs::path start = repo / "crates/app";
  fs::create_directories(start);

  auto settings = load(start);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->repository_config, repo_file);
  EXPECT_EQ(config::get_text(*settings, config::Key::CacheMaxSize), "2147483648");
  EXPECT_EQ(config::source_of(*settings, config::Key::CacheMaxSize), repo_file.string());
  EXPECT_EQ(config::get_int(*settings, config::Key::MeasurementKeepRuns), 5);
  EXPECT_EQ(config::get_text(*settings, config::Key::Mode), "compat");
  EXPECT_EQ(config::source_of(*settings, config::Key::Mode), user_file().string());
  EXPECT_EQ(config::get_text(*settings, config::Key::CacheGc), "off");
  EXPECT_EQ(config::source_of(*settings, config::Key::Output), "default");

  // 3GiB is stored as 3 × 2^30 = 3221225472 bytes, with the variable named as its source.
  set_var("ZELKO_CACHE_MAX_SIZE", "3GiB");
  set_var("ZELKO_MODE", "");              // empty: counts as unset
  set_var("ZELKO_CACHE_GC", "\xff\xfe");  // not Unicode: counts as unset
  set_var("ZELKO_NESTED", "upstream");    // a key's own variable
  settings = load(start);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(config::get_text(*settings, config::Key::CacheMaxSize), "3221225472");
  EXPECT_EQ(config::source_of(*settings, config::Key::CacheMaxSize), "env ZELKO_CACHE_MAX_SIZE");
  EXPECT_EQ(config::get_text(*settings, config::Key::Mode), "compat");
  EXPECT_EQ(config::source_of(*settings, config::Key::CacheGc), user_file().string());
  EXPECT_EQ(config::get_text(*settings, config::Key::CompatibilityNestedCargo), "upstream");
  EXPECT_EQ(config::source_of(*settings, config::Key::CompatibilityNestedCargo), "env ZELKO_NESTED");

  // Rows follow table order and show values in display form, so text is quoted and booleans bare,
  // naming each key's variable beside its source.
  auto rows = config::explain_rows(*settings);
  ASSERT_EQ(rows.size(), config::CONFIG_KEYS.size());
  EXPECT_EQ(rows[1].key, "mode");
  EXPECT_EQ(rows[1].value, "\"compat\"");
  EXPECT_EQ(rows[1].source, user_file().string());
  EXPECT_EQ(rows[1].env, "ZELKO_MODE");
  EXPECT_EQ(rows[2].env, "ZELKO_NESTED");
  EXPECT_EQ(rows[4].value, "true");
  EXPECT_EQ(rows[9].key, "measurement.keep-runs");
  EXPECT_EQ(rows[9].value, "5");
  EXPECT_EQ(rows[20].value, "\"3221225472\"");
  EXPECT_EQ(rows[20].source, "env ZELKO_CACHE_MAX_SIZE");
  EXPECT_EQ(rows[36].description, "allow synthetic source edits without interactive confirmation");
}

// The search climbs from the start directory and stops at the first ancestor holding a regular
// file .zelko/config.toml; sibling directories are never looked into, and a directory of that name
// is passed over.
TEST_F(Settings, NearestRepositoryFileOnlyOnTheWayUp) {
  write(root() / "a/.zelko/config.toml", "mode = \"compat\"\n");
  write(root() / "a/b/.zelko/config.toml", "output = \"cargo\"\n");
  write(root() / "a/sibling/.zelko/config.toml", "this is not TOML\n");
  fs::create_directories(root() / "a/b/c/d");
  fs::create_directories(root() / "a/other");
  fs::create_directories(root() / "a/dir-only/.zelko/config.toml");  // a directory does not count

  EXPECT_EQ(config::repository_config_path(root() / "a/b/c/d"), root() / "a/b/.zelko/config.toml");
  EXPECT_EQ(config::repository_config_path(root() / "a/other"), root() / "a/.zelko/config.toml");
  EXPECT_EQ(config::repository_config_path(root() / "a/dir-only"), root() / "a/.zelko/config.toml");
  // The test expects no ancestor of the temporary root to hold such a file.
  EXPECT_EQ(config::repository_config_path(root()), std::nullopt);

  // The nearer file wins and the one above it is not read at all.
  write(root() / "a/.zelko/config.toml", "this is not TOML either\n");
  // With the file in a now invalid, loading below a/b still succeeds because the nearer file is
  // used, while a/other reaches the invalid one and fails.
  auto settings = load(root() / "a/b/c");
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(config::get_text(*settings, config::Key::Output), "cargo");
  EXPECT_EQ(settings->repository_config, root() / "a/b/.zelko/config.toml");
  EXPECT_NE(load_error(root() / "a/other"), "(loaded)");
}

// Members are checked in byte order of their keys, so the first bad one reported is the smallest:
// with max-size huge and gc never, cache.gc sorts first and is named; with zzz and cache.nope,
// cache sorts first. A quoted dotted key is one top-level name, reported as needing to be a table.
TEST_F(Settings, FileErrorsNameTheFirstMemberInByteOrder) {
  std::string f = user_file().string();
  struct Case {
    const char* content;
    std::string message;
  } cases[] = {
      {"[cache]\nmax_size = \"1G\"\n", "unknown configuration key `cache.max_size` in " + f},
      {"[a.b]\nc = 1\n", "unknown configuration key `a.b` in " + f},
      {"[cache.gc]\nx = 1\n", "invalid type for `cache.gc` from " + f},
      {"cache = 5\n", "`cache` in " + f + " must be a table"},
      {"\"cache.max-size\" = \"1G\"\n", "`cache.max-size` in " + f + " must be a table"},
      {"[measurement]\nkeep-runs = -1\n", "invalid type for `measurement.keep-runs` from " + f},
      {"[measurement]\nenabled = 1\n", "invalid type for `measurement.enabled` from " + f},
      {"mode = \"turbo\"\n", "invalid value \"turbo\" for `mode` from " + f + ": expected one of fast, compat"},
      {"[fast]\nlinker = \"wild\"\n[cache]\ngc = \"never\"\n",
       "invalid value \"never\" for `cache.gc` from " + f + ": expected one of background, off"},
      {"[cache]\nmax-size = \"huge\"\ngc = \"never\"\n",
       "invalid value \"never\" for `cache.gc` from " + f + ": expected one of background, off"},
      {"zzz = 1\n[cache]\nnope = 1\n", "unknown configuration key `cache.nope` in " + f},
  };
  for (const auto& c : cases) {
    write(user_file(), c.content);
    EXPECT_EQ(load_error(root()), c.message) << c.content;
  }

  write(user_file(), "[cache]\n[fast]\nlinker = \"off\"\n");  // an empty section is fine
  EXPECT_EQ(load_error(root()), "(loaded)");

  write(user_file(), "mode = \n");
  // rfind at position 0 checks that the message starts with the prefix; the parser's own text
  // after it is not pinned.
  EXPECT_EQ(load_error(root()).rfind("invalid TOML in " + f + ": ", 0), 0u) << load_error(root());
}

TEST_F(Settings, UnreadableFilesFailButMissingOnesDoNot) {
  std::string f = user_file().string();
  // A single stray byte inside a comment is enough to refuse the whole file as non-UTF-8 text.
  write(user_file(), "mode = \"compat\"\n# caf\xe9\n");
  EXPECT_EQ(load_error(root()), "cannot read " + f + ": the file is not valid UTF-8 text");

  fs::remove(user_file());
  fs::create_directories(user_file());
  // The reason after the colon is the system's error text for reading a directory.
  EXPECT_EQ(load_error(root()), "cannot read " + f + ": Is a directory");

  // A user file that fails stops the loading before the repository's.
  write(root() / "r/.zelko/config.toml", "[nope]\nx = 1\n");
  EXPECT_EQ(load_error(root() / "r"), "cannot read " + f + ": Is a directory");
  // Once the user file is gone, the repository file is read and its unknown key reported.
  fs::remove(user_file());
  EXPECT_EQ(load_error(root() / "r"),
            "unknown configuration key `nope.x` in " + (root() / "r/.zelko/config.toml").string());

  // A home that is a file: the user file's metadata cannot be read, so it is absent.
  fs::remove_all(home());
  write(home(), "");
  auto settings = config::builtin_defaults();
  // Both the path inside a plain file and a plainly missing file count as success.
  EXPECT_TRUE(config::merge_config_file(settings, user_file()));
  EXPECT_TRUE(config::merge_config_file(settings, root() / "missing.toml"));
}

// With the program's home variable removed and HOME pointing at a new directory, the file under
// that directory is found by the upward search from it, so it loads as the repository file with
// keep-runs 9, while the fixture's user file does not exist.
TEST_F(Settings, UserHomeFileIsAlsoTheRepositoryFileInTheUserHome) {
  unset_var("ZELKO_HOME");
  fs::path user_home = root() / "ann";
  set_var("HOME", user_home.string());
  write(user_home / ".zelko/config.toml", "[measurement]\nkeep-runs = 9\n");
  auto settings = load(user_home);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->repository_config, user_home / ".zelko/config.toml");
  EXPECT_EQ(config::get_int(*settings, config::Key::MeasurementKeepRuns), 9);
}

// Any prefixed name outside the table is refused, even with an empty value: the long form of a key
// that has its own shorter variable, the bare prefix, and names the table lacks.
TEST_F(Settings, EnvironmentVariablesMustBeKnown) {
  for (const char* name :
       {"ZELKO_X", "ZELKO_COMPATIBILITY_NESTED_CARGO", "ZELKO_MEASUREMENT_REPORT", "ZELKO_FAST_EARLY_CUTOFF",
        "ZELKO_SELF_UPDATE_URL", "ZELKO_TOOLCHAIN_DIST_SERVER", "ZELKO_DRIVER_KEEP_OBJECTS", "ZELKO_"}) {
    set_var(name, "");  // names are tested even when the value is empty
    EXPECT_EQ(load_error(root()), fmt::format("unknown configuration variable `{}`", name));
    unset_var(name);
  }

  // What a session hands to the Cargo under it, and names in other cases.
  for (auto name : config::INTERNAL_ENV_VARS)
    if (name != "ZELKO_HOME") set_var(std::string(name), "x");
  set_var("zelko_mode", "turbo");
  set_var("Zelko_X", "1");
  for (const auto& row : config::CONFIG_KEYS) set_var(config::env_var_name(row), "");
  EXPECT_EQ(load_error(root()), "(loaded)");

  // A bad value of a known variable is found before an unknown variable.
  set_var("ZELKO_X", "1");
  set_var("ZELKO_MODE", "turbo");
  EXPECT_EQ(load_error(root()), "invalid value \"turbo\" for `mode` from env ZELKO_MODE: expected one of fast, compat");
}

}  // namespace
