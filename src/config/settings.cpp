// The effective settings: the layers laid over each other, the typed reads,
// and the rows of `policy explain`.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/unicode.hpp"

namespace config {
namespace {

// Prints the message to standard error and aborts. It is used for states the key table itself
// should rule out, not for errors in user input.
[[noreturn]] void defect(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_internal_var(std::string_view name) {
  return std::find(INTERNAL_ENV_VARS.begin(), INTERNAL_ENV_VARS.end(), name) != INTERNAL_ENV_VARS.end();
}

// The variable of each row of the key table, in table order.
const std::array<std::string, CONFIG_KEY_COUNT>& key_vars() {
  // Built once on the first call and shared by every later call; initialising a function-local
  // static is thread-safe in C++.
  static const auto vars = [] {
    std::array<std::string, CONFIG_KEY_COUNT> names;
    for (std::size_t i = 0; i < CONFIG_KEY_COUNT; ++i) names[i] = env_var_name(CONFIG_KEYS[i]);
    return names;
  }();
  return vars;
}

bool names_a_key(std::string_view name) {
  const auto& vars = key_vars();
  return std::find(vars.begin(), vars.end(), name) != vars.end();
}

// Rows are read in table order, and the first invalid value ends the merge with an error, leaving
// the earlier rows' values already laid over the settings.
util::Result<void> merge_environment(EffectiveSettings& settings, const util::Environment& env) {
  for (std::size_t i = 0; i < CONFIG_KEY_COUNT; ++i) {
    const auto& spec = CONFIG_KEYS[i];
    const std::string& name = key_vars()[i];
    auto value = env.var(name);
    // Unset, empty and non-Unicode values all leave the earlier layer alone.
    if (!value || value->empty() || util::to_valid_utf8(*value) != *value) continue;
    // The source names the variable, e.g. "env ZELKO_MODE", which source_of and explain_rows
    // report.
    std::string source = "env " + name;
    auto parsed = parse_value(spec, *value, source);
    if (!parsed) return util::fail(std::move(parsed.error()));
    settings.values.insert_or_assign(std::string(spec.key), Setting{std::move(source), std::move(*parsed)});
  }
  // Runs after every key's variable has been applied. Any ZELKO_ variable that is neither a
  // session-internal one nor some key's variable is an error, so a misspelt ZELKO_CACHE_MAXSIZE is
  // not silently ignored.
  for (const auto& name : env.names_with_prefix("ZELKO_")) {
    if (!is_internal_var(name) && !names_a_key(name))
      return util::fail(fmt::format("unknown configuration variable `{}`", name));
  }
  return {};
}

const Setting* find_setting(const EffectiveSettings& settings, std::string_view key) {
  auto it = settings.values.find(key);
  return it == settings.values.end() ? nullptr : &it->second;
}

}  // namespace

EffectiveSettings builtin_defaults() {
  // The defaults are parsed once; each call returns a copy of the cached settings, which callers
  // may change freely.
  static const EffectiveSettings defaults = [] {
    EffectiveSettings settings;
    for (const auto& spec : CONFIG_KEYS) {
      auto value = parse_value(spec, spec.default_value, "default");
      // A default that fails its own kind's check aborts the process on first use.
      if (!value) defect("built-in defaults are valid");
      settings.values.emplace(std::string(spec.key), Setting{"default", std::move(*value)});
    }
    return settings;
  }();
  return defaults;
}

util::Result<EffectiveSettings> load_effective_settings(const fs::path& start_dir, const fs::path& user_config) {
  return load_effective_settings(start_dir, user_config, util::process_environment());
}

util::Result<EffectiveSettings> load_effective_settings(const fs::path& start_dir, const fs::path& user_config,
                                                        const util::Environment& env) {
  // The order of the merges is the precedence: each later layer overwrites the keys it names, so a
  // variable beats both files. repository_config is recorded only after its file merged without
  // error.
  EffectiveSettings settings = builtin_defaults();
  if (auto merged = merge_config_file(settings, user_config); !merged) return util::fail(std::move(merged.error()));
  if (auto repository = repository_config_path(start_dir)) {
    if (auto merged = merge_config_file(settings, *repository); !merged) return util::fail(std::move(merged.error()));
    settings.repository_config = std::move(repository);
  }
  if (auto merged = merge_environment(settings, env); !merged) return util::fail(std::move(merged.error()));
  return settings;
}

// A key holding another alternative, such as get_text on a bool key, gives the empty string rather
// than failing.
std::string get_text(const EffectiveSettings& settings, Key key) {
  const auto* setting = find_setting(settings, key_name(key));
  const auto* text = setting ? std::get_if<std::string>(&setting->value) : nullptr;
  return text ? *text : std::string();
}

std::int64_t get_int(const EffectiveSettings& settings, Key key) {
  const auto* setting = find_setting(settings, key_name(key));
  const auto* number = setting ? std::get_if<std::int64_t>(&setting->value) : nullptr;
  return number ? *number : 0;
}

bool get_bool(const EffectiveSettings& settings, Key key) {
  const auto* setting = find_setting(settings, key_name(key));
  const auto* flag = setting ? std::get_if<bool>(&setting->value) : nullptr;
  return flag && *flag;
}

// A missing key reports "default", the same source builtin_defaults writes.
std::string source_of(const EffectiveSettings& settings, Key key) {
  const auto* setting = find_setting(settings, key_name(key));
  return setting ? setting->source : std::string("default");
}

// Rows follow the key table's order, not the map's byte order. Every key must have an entry, which
// holds for settings built from builtin_defaults; otherwise the process aborts.
std::vector<ExplainRow> explain_rows(const EffectiveSettings& settings) {
  std::vector<ExplainRow> rows;
  rows.reserve(CONFIG_KEYS.size());
  for (const auto& spec : CONFIG_KEYS) {
    const auto* setting = find_setting(settings, spec.key);
    if (!setting) defect("no entry found for key");
    rows.push_back(ExplainRow{display_value(setting->value), setting->source, env_var_name(spec), std::string(spec.key),
                              std::string(spec.description)});
  }
  return rows;
}

std::string format_sourced_from(const std::vector<std::pair<fs::path, std::uint64_t>>& chain) {
  return format_sourced_from(chain, util::process_environment());
}

std::string format_sourced_from(const std::vector<std::pair<fs::path, std::uint64_t>>& chain,
                                const util::Environment& env) {
  std::string out;
  // Walks the chain backwards: for [(a, 3), (b, 7)] the result is ", sourced from b:7, sourced
  // from a:3", each path rendered home-relative.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    out += fmt::format(", sourced from {}:{}", util::display_home_relative(it->first, env), it->second);
  return out;
}

}  // namespace config
