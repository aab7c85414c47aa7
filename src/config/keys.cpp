// The key table and the validation of one value by its key's kind.

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/env.hpp"
#include "util/numbers.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/size.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace config {
namespace {

using K = ConfigKind;

// The allowed words of each choice key. A row's choices span points at one of these arrays, and
// choices_text lists them in this order.
constexpr std::string_view kOutput[] = {"zelko", "cargo"};
constexpr std::string_view kMode[] = {"fast", "compat"};
constexpr std::string_view kNested[] = {"orchestrator", "upstream"};
constexpr std::string_view kUnknownCommand[] = {"delegate", "instrument"};
constexpr std::string_view kFinalize[] = {"lazy", "sync"};
constexpr std::string_view kAutoOff[] = {"auto", "off"};
constexpr std::string_view kIncremental[] = {"cargo-default", "on", "off", "experiment"};
constexpr std::string_view kProvider[] = {"inherit", "none", "sccache"};
constexpr std::string_view kOnOff[] = {"on", "off"};
constexpr std::string_view kBackgroundOff[] = {"background", "off"};
constexpr std::string_view kCacheFail[] = {"open", "closed"};
constexpr std::string_view kPersist[] = {"allowlist", "none"};

// The empty choices span of rows whose kind is not Choice.
constexpr std::span<const std::string_view> kNone{};

}  // namespace

// Rows must follow Key's order exactly, because key_spec indexes this array by the enumerator's
// value. An empty env column means env_var_name derives the variable from the key. Every default
// must pass validate for its own kind, or builtin_defaults aborts on first use.
constexpr std::array<ConfigKeySpec, CONFIG_KEY_COUNT> CONFIG_KEYS = {{
    {Key::Output, K::Choice, kOutput, "output", "zelko",
     "build output in a terminal: Zelkorin's (status line, errors in full, warnings counted; everything stored) "
     "or Cargo's own; compat mode defaults to cargo",
     "ZELKO_OUTPUT"},
    {Key::Mode, K::Choice, kMode, "mode", "fast",
     "fast: build settings that keep program behaviour identical are applied by default; compat: exactly "
     "upstream Cargo's builds",
     "ZELKO_MODE"},
    {Key::CompatibilityNestedCargo, K::Choice, kNested, "compatibility.nested-cargo", "orchestrator",
     "nested Cargo invocations (a build script's or a subcommand's `cargo` or `$CARGO`): run them through "
     "Zelkorin as sessions of their own, linked to the outer one (orchestrator), or hand them straight to the "
     "toolchain's Cargo (upstream)",
     "ZELKO_NESTED"},
    {Key::CompatibilityUnknownCommand, K::Choice, kUnknownCommand, "compatibility.unknown-command", "delegate",
     "external subcommands: plain delegation or rustc-wrapper instrumentation", ""},
    {Key::MeasurementEnabled, K::Bool, kNone, "measurement.enabled", "true",
     "observe rustc invocations through the Zelkorin rustc wrapper", ""},
    {Key::MeasurementReport, K::Text, kNone, "measurement.report", "",
     "sidecar report path; `{session}` expands to the run id", "ZELKO_REPORT"},
    {Key::MeasurementFinalize, K::Choice, kFinalize, "measurement.finalize", "lazy",
     "analyse runs on demand (lazy) or right after each build (sync)", ""},
    {Key::MeasurementCargoJson, K::Choice, kAutoOff, "measurement.cargo-json", "auto",
     "observe Cargo JSON messages when the user already requested them on a non-terminal stdout", ""},
    {Key::MeasurementStrict, K::Bool, kNone, "measurement.strict", "false",
     "treat report/telemetry failures as command failures", ""},
    {Key::MeasurementKeepRuns, K::Int, kNone, "measurement.keep-runs", "200", "summarised runs retained per workspace",
     ""},
    {Key::MeasurementKeepRawEvents, K::Int, kNone, "measurement.keep-raw-events", "20",
     "runs whose raw rustc events are retained", ""},
    {Key::IncrementalLocalDev, K::Choice, kIncremental, "incremental.local-dev", "cargo-default",
     "incremental compilation policy on developer machines", ""},
    {Key::IncrementalCi, K::Choice, kIncremental, "incremental.ci", "cargo-default",
     "incremental compilation policy in CI", ""},
    {Key::CacheProvider, K::Choice, kProvider, "cache.provider", "inherit",
     "compiler cache: observe what is configured, none, or chain sccache", ""},
    {Key::FastFrontendThreads, K::Threads, kNone, "fast.frontend-threads", "auto",
     "fast mode: threads for rustc's parallel frontend in the units Cargo builds (auto: up to 8 on 4+ cores; "
     "off; or a number)",
     ""},
    {Key::FastEarlyCutoff, K::Choice, kAutoOff, "fast.early-cutoff", "auto",
     "fast mode with the artifact cache: compile with Zelkorin's compiler driver (rustc built against the "
     "toolchain's rustc-dev component, built once per toolchain in the background) so that an edit inside a "
     "function body its dependents cannot observe does not rebuild them",
     "ZELKO_EARLY_CUTOFF"},
    {Key::FastLinker, K::Choice, kAutoOff, "fast.linker", "auto",
     "fast mode on Linux (glibc): link with wild when it is on PATH (cargo install wild-linker), unless a linker "
     "is configured",
     ""},
    {Key::CacheArtifacts, K::Choice, kOnOff, "cache.artifacts", "on",
     "fast mode: Zelkorin's global artifact cache for dependency units (no effect in compat mode or with a user "
     "rustc wrapper)",
     ""},
    {Key::CacheArtifactsMinLinkMs, K::Int, kNone, "cache.artifacts-min-link-ms", "300",
     "linked workspace outputs (binaries, tests, proc-macros) that compiled faster than this are not stored: "
     "copying them on every edit costs about what it saves",
     ""},
    {Key::BuildVariant, K::Text, kNone, "build.variant", "",
     "a name for this configuration of the workspace (another registry, feature set, channel): it builds into a "
     "directory of its own, `builds/<name>-<id>.<variant>`, so configurations do not overwrite each other's "
     "output; empty: the workspace's one build directory",
     "ZELKO_BUILD_VARIANT"},
    {Key::CacheMaxSize, K::Size, kNone, "cache.max-size", "auto",
     "the most disk Zelkorin's cache (build directories, the artifact cache, compiler drivers, downloads) uses "
     "before it drops what is unused (see `zelko gc`): a size (40GiB), a share of the disk (10%), or auto (10% "
     "of the disk, between 10 and 100 GiB)",
     "ZELKO_CACHE_MAX_SIZE"},
    {Key::CacheMinFree, K::Size, kNone, "cache.min-free", "auto",
     "the free disk Zelkorin's cache leaves: below it, whatever its own size, the cache gives back what the disk "
     "is short of and a quarter of this more: a size, a share of the disk, or auto (5% of the disk, between 2 "
     "and 20 GiB)",
     "ZELKO_CACHE_MIN_FREE"},
    {Key::CacheWorkingWindow, K::Duration, kNone, "cache.working-window", "8h",
     "the work in hand: a build directory whose workspace is still there and was used within this long (8h, "
     "90m, 600s; off: none) is kept though the cache is above cache.max-size; it goes only when the disk is "
     "below cache.min-free or `zelko gc --to` asks for the room, after everything outside the window",
     ""},
    {Key::CacheGc, K::Choice, kBackgroundOff, "cache.gc", "background",
     "after a command, when a collection of the cache is due: start `zelko gc --background` (background), or "
     "start nothing and leave the collection due for the next command that allows one (off), so that the "
     "command leaves no process running behind it; a disk nearly full is still collected before a command, "
     "within it",
     ""},
    {Key::CacheFail, K::Choice, kCacheFail, "cache.fail", "open",
     "on cache unavailability: compile locally (open) or fail (closed)", ""},
    {Key::ArtifactsInventory, K::Bool, kNone, "artifacts.inventory", "true",
     "include a build-directory inventory when a run is analysed", ""},
    {Key::ArtifactsStaleDays, K::Int, kNone, "artifacts.stale-days", "30",
     "age after which unused rebuildable artifacts become GC candidates", ""},
    {Key::CiBudgetPolicy, K::Text, kNone, "ci.budget-policy", ".zelko/budgets.toml",
     "budget file, relative to the workspace root", ""},
    {Key::CiBaseline, K::Text, kNone, "ci.baseline", "main", "default baseline name for budget evaluation", ""},
    {Key::CiEnforceOnBuild, K::Bool, kNone, "ci.enforce-on-build", "false",
     "evaluate budgets after ordinary build commands and fail on violations", ""},
    {Key::SelfUpdateCheck, K::Choice, kBackgroundOff, "self.update-check", "background",
     "once a day after a build, check in the background whether a newer Zelkorin is published on this "
     "Zelkorin's channel, and say so after a build in a terminal, at most once a day, with the command that "
     "updates it; silent when the check cannot be made; never in CI",
     "ZELKO_SELF_UPDATE_CHECK"},
    {Key::SelfUpdateUrl, K::Text, kNone, "self.update-url", "",
     "the anchor of another release registry for `zelko self update` to read Zelkorin's releases from \u2014 "
     "one Orvalane chartered, whose charter it serves at `<url>/charter.json`; empty: the registry this "
     "Zelkorin was published in",
     "ZELKO_UPDATE_URL"},
    {Key::ToolchainAutoUpdate, K::Choice, kBackgroundOff, "toolchain.auto-update", "background",
     "once a day after a build, check in the background whether the channel it used (stable, beta, nightly, "
     "1.xx) has a newer release, and install it for the next build; never in CI",
     "ZELKO_TOOLCHAIN_AUTO_UPDATE"},
    {Key::ToolchainDistServer, K::Text, kNone, "toolchain.dist-server", "https://static.rust-lang.org",
     "where Zelkorin downloads Rust releases from (a mirror of static.rust-lang.org)", "ZELKO_DIST_SERVER"},
    {Key::SecurityPersistEnvironment, K::Choice, kPersist, "security.persist-environment", "allowlist",
     "which environment values may be persisted in run records", ""},
    {Key::SecurityRedactPathHome, K::Bool, kNone, "security.redact-path-home", "true",
     "tokenise home/workspace paths in exported reports", ""},
    {Key::BenchmarkAllowMutation, K::Bool, kNone, "benchmark.allow-mutation", "false",
     "allow synthetic source edits without interactive confirmation", ""},
}};

// Each row names its own enumerator and stands at its place, so that an
// enumerator reads the row it names.
constexpr bool rows_in_key_order() {
  // Row i must carry enumerator i. Swapping two rows keeps the count right but fails here at
  // compile time, rather than letting key_spec return the wrong row.
  for (std::size_t i = 0; i < CONFIG_KEY_COUNT; ++i)
    if (static_cast<std::size_t>(CONFIG_KEYS[i].id) != i) return false;
  return true;
}
static_assert(rows_in_key_order(), "the key table's rows follow the order of config::Key");

// Constant-time lookup by position, correct only because rows_in_key_order holds.
const ConfigKeySpec& key_spec(Key key) { return CONFIG_KEYS[static_cast<std::size_t>(key)]; }

std::string_view key_name(Key key) { return key_spec(key).key; }

// A linear scan with an exact, case-sensitive comparison: "Cache.max-size" or "cache.max_size"
// finds nothing and gives null.
const ConfigKeySpec* find_key(std::string_view key) {
  for (const auto& spec : CONFIG_KEYS)
    if (spec.key == key) return &spec;
  return nullptr;
}

namespace {

// Reads the number before the trailing percent sign, trimmed of blanks, and accepts it only in (0,
// 100]: "10%" and "100%" pass, "0%" and "150%" do not. It is called only for text ending in '%',
// so the text is never empty here.
bool is_share(std::string_view text) {
  auto number = util::parse_real(util::trim(text.substr(0, text.size() - 1)));
  return number && *number > 0 && *number <= 100;
}

// Joins the choices with commas for the error, e.g. "one of fast, compat" for mode.
std::string choices_text(const ConfigKeySpec& spec) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < spec.choices.size(); ++i) {
    if (i) out += ", ";
    out += spec.choices[i];
  }
  return out;
}

// Checks `text` against the kind; the stored value, or nothing.
std::optional<SettingValue> validate(const ConfigKeySpec& spec, std::string_view text) {
  // Every accepted value except a bool or int one is stored as text. Choice, threads and duration
  // values keep the input as written, while a plain size is stored as its byte count.
  switch (spec.kind) {
    case ConfigKind::Text:
      return SettingValue(std::string(text));
    case ConfigKind::Choice:
      for (auto choice : spec.choices)
        if (choice == text) return SettingValue(std::string(text));
      return std::nullopt;
    case ConfigKind::Bool: {
      // Bool words are case-insensitive, so "Yes", "ON" and "TRUE" all read as true. Anything
      // else, an empty value included, fails.
      auto word = util::ascii_lower(text);
      if (word == "1" || word == "on" || word == "yes" || word == "true") return SettingValue(true);
      if (word == "0" || word == "no" || word == "off" || word == "false") return SettingValue(false);
      return std::nullopt;
    }
    case ConfigKind::Int:
      // Negative numbers are refused even when they parse; "-1" for measurement.keep-runs is an
      // error.
      if (auto value = util::parse_integer<std::int64_t>(text); value && *value >= 0) return SettingValue(*value);
      return std::nullopt;
    case ConfigKind::Size:
      // auto is stored as the word itself, not as a number.
      if (text == "auto") return SettingValue(std::string(text));
      // A trailing percent sign makes the value a share of the disk, kept as written ("10%") and
      // never read as a size.
      if (!text.empty() && text.back() == '%') {
        if (is_share(text)) return SettingValue(std::string(text));
        return std::nullopt;
      }
      // Any other size is stored as its byte count in decimal rather than as written; zero bytes
      // is refused.
      if (auto bytes = util::parse_size(text); bytes && *bytes >= 1) return SettingValue(std::to_string(*bytes));
      return std::nullopt;
    case ConfigKind::Threads:
      // Threads values keep their text, and a single thread is refused: "0" and "1" fail while "8"
      // is kept as "8".
      if (text == "off" || text == "auto") return SettingValue(std::string(text));
      if (auto count = util::parse_integer<std::uint32_t>(text); count && *count >= 2)
        return SettingValue(std::string(text));
      return std::nullopt;
    case ConfigKind::Duration:
      // parse_duration_setting is used here only as a check; the nanoseconds it returns are
      // dropped and the text is kept as written.
      if (text == "off" || parse_duration_setting(text)) return SettingValue(std::string(text));
      return std::nullopt;
  }
  // Reached only with a kind value outside the enumeration.
  return std::nullopt;
}

std::string expectation(const ConfigKeySpec& spec) {
  switch (spec.kind) {
    case ConfigKind::Text:
      return "text";
    case ConfigKind::Choice:
      return choices_text(spec);
    case ConfigKind::Bool:
      return "a boolean";
    case ConfigKind::Int:
      return "a non-negative integer";
    case ConfigKind::Size:
      return "auto, a size such as 40GiB, or a share of the disk such as 10%";
    case ConfigKind::Threads:
      return "auto, off, or a thread count of at least 2";
    case ConfigKind::Duration:
      return "off, or a length of time with its unit such as 8h, 90m or 600s";
  }
  return {};
}

}  // namespace

// The error quotes the text after redacting URL user information, so credentials written into a
// URL value are not echoed. The source reads like "env ZELKO_MODE", a file path, or "default".
util::Result<SettingValue> parse_value(const ConfigKeySpec& spec, std::string_view text, std::string_view source) {
  if (auto value = validate(spec, text)) return std::move(*value);
  return util::fail(fmt::format("invalid value {} for `{}` from {}: expected {}",
                                util::quote_text(util::redact_userinfo(text)), spec.key, source, expectation(spec)));
}

// An explicit env column wins, e.g. ZELKO_NESTED for compatibility.nested-cargo. Otherwise dots
// and hyphens become underscores and lower-case ASCII letters are upper-cased, so
// measurement.keep-runs gives ZELKO_MEASUREMENT_KEEP_RUNS.
std::string env_var_name(const ConfigKeySpec& spec) {
  if (!spec.env.empty()) return std::string(spec.env);
  std::string name = "ZELKO_";
  for (char c : spec.key) {
    if (c == '.' || c == '-')
      name += '_';
    else if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else
      name += c;
  }
  return name;
}

// Bool and int values are printed bare; only strings, choices and sizes included, go through
// redaction and quoting.
std::string display_value(const SettingValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return util::quote_text(util::redact_userinfo(std::get<std::string>(value)));
}

std::optional<std::uint64_t> parse_duration_setting(std::string_view text) {
  // The common grammar, narrowed: hours, minutes or seconds, written without
  // blanks, finite and above zero.
  if (text.find_first_of(" \t\n\r\f\v") != std::string_view::npos) return std::nullopt;
  auto duration = util::read_duration(text);
  // Units other than h, m and s are refused here, whatever read_duration itself reads.
  if (!duration || (duration->unit != "h" && duration->unit != "m" && duration->unit != "s")) return std::nullopt;
  // NaN and infinities fail the finiteness test, and zero or negative counts fail the second test,
  // so "0h" is refused.
  if (!std::isfinite(duration->count) || !(duration->count > 0)) return std::nullopt;
  // The count times the unit's nanoseconds, clamped into uint64 by saturating_u64. For example,
  // "1.5m" gives 1.5 × 60,000,000,000 = 90,000,000,000 ns.
  return util::saturating_u64(duration->count * static_cast<double>(duration->unit_ns));
}

std::optional<std::uint32_t> frontend_threads(std::string_view text) {
  // Empty text, a lone sign and off give no thread count.
  if (text.empty() || text == "+" || text == "-" || text == "off") return std::nullopt;
  if (text == "auto") {
    // hardware_concurrency may report 0 when it cannot tell, and that is treated as one CPU. Under
    // 4 CPUs auto gives nothing, so 2 CPUs mean no parallel front end, 6 give 6, and 16 are capped
    // at 8.
    unsigned cpus = std::thread::hardware_concurrency();
    if (cpus == 0) cpus = 1;
    if (cpus < 4) return std::nullopt;
    return std::min(cpus, 8u);
  }
  // Any other text is parsed as a count, and unreadable text gives nothing.
  return util::parse_integer<std::uint32_t>(text);
}

}  // namespace config
