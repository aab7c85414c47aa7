#include <algorithm>

#include "resolve/resolve.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"
#include "util/toml.hpp"

namespace resolve {

namespace {

std::string config_origin(const fs::path& origin_path) {
  return "cargo config " + util::os_to_string_lossy(origin_path);
}

// The directory that holds a configuration file's `.cargo` directory.
fs::path config_base(const fs::path& dir, const fs::path& origin_path) {
  fs::path full = origin_path.is_absolute() ? origin_path : dir / origin_path;
  fs::path parent = full.parent_path();
  if (parent.empty() || parent == full) return dir;
  fs::path grand = parent.parent_path();
  if (grand.empty() || grand == parent) return dir;
  return grand;
}

std::optional<toml::table> parse_quietly(std::string_view text) {
  auto parsed = util::parse_toml(text, "--config");
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string resolve_config_path(std::string_view value, const fs::path& origin_path) {
  if (value.find('/') == std::string_view::npos && value.find('\\') == std::string_view::npos)
    return std::string(value);
  fs::path path{std::string(value)};
  if (path.is_absolute()) return std::string(value);
  fs::path parent = origin_path.parent_path();
  fs::path grand = parent.parent_path();
  if (parent.empty() || grand.empty()) return std::string(value);
  return util::os_to_string_lossy(grand / path);
}

std::optional<std::vector<std::string>> config_target_list(const toml::node& value, const fs::path& base) {
  auto entry = [&](const std::string& text) {
    if (text.size() > 4 && text.ends_with(".json")) return util::os_to_string_lossy(base / text);
    return text;
  };
  if (auto s = value.value_exact<std::string>()) return std::vector<std::string>{entry(*s)};
  const auto* array = value.as_array();
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& member : *array) {
    auto s = member.value_exact<std::string>();
    if (!s) return std::nullopt;
    out.push_back(entry(*s));
  }
  return out;
}

void flatten_toml_keys(const std::string& prefix, const toml::node& value, std::vector<std::string>& out) {
  const auto* table = value.as_table();
  if (!table) {
    out.push_back(prefix);
    return;
  }
  std::vector<std::string> keys;
  for (const auto& [key, _] : *table) keys.emplace_back(key.str());
  std::ranges::sort(keys);
  for (const auto& key : keys) flatten_toml_keys(prefix.empty() ? key : prefix + "." + key, *table->get(key), out);
}

void find_cargo_config_file(const fs::path& cargo_dir, std::vector<fs::path>& seen, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::path found;
  for (const char* name : {"config.toml", "config"}) {
    if (fs::is_regular_file(cargo_dir / name, ec)) {
      found = cargo_dir / name;
      break;
    }
  }
  if (found.empty()) return;
  fs::path canonical = util::canonical_or_given(found);
  if (std::ranges::find(seen, canonical) != seen.end()) return;
  seen.push_back(canonical);
  files.push_back(found);
}

void read_cargo_config_file(const fs::path& dir, const toml::table& table, const fs::path& origin_path,
                            EffectiveCargoConfig& config) {
  const auto* build = table["build"].as_table();
  if (build) {
    if (auto wrapper = (*build)["rustc-wrapper"].value_exact<std::string>(); wrapper && !config.rustc_wrapper)
      config.rustc_wrapper = Origin{resolve_config_path(*wrapper, origin_path), config_origin(origin_path)};
    if (auto target_dir = (*build)["target-dir"].value_exact<std::string>(); target_dir && !config.target_dir) {
      fs::path value{*target_dir};
      if (value.is_absolute())
        config.target_dir = value;
      else
        config.target_dir = fs::path(resolve_config_path("./" + *target_dir, origin_path));
    }
    if (const auto* target = build->get("target"); target && !config.build_target)
      config.build_target = config_target_list(*target, config_base(dir, origin_path));
    if (build->contains("rustflags")) config.rustflags.emplace_back("build.rustflags", config_origin(origin_path));
  }
  if (const auto* targets = table["target"].as_table()) {
    std::vector<std::string> triples;
    for (const auto& [key, value] : *targets) {
      const auto* t = value.as_table();
      if (t && (*t)["runner"].is_string()) triples.emplace_back(key.str());
      if (t && t->contains("rustflags"))
        config.rustflags.emplace_back(fmt::format("target.{}.rustflags", key.str()), config_origin(origin_path));
    }
    std::ranges::sort(triples);
    for (auto& triple : triples)
      if (std::ranges::find(config.runner_triples, triple) == config.runner_triples.end())
        config.runner_triples.push_back(std::move(triple));
  }
  if (const auto* profile = table.get("profile")) {
    std::vector<std::string> keys;
    if (profile->is_table()) flatten_toml_keys("", *profile, keys);
    for (auto& key : keys) config.profile_keys.emplace_back(std::move(key), config_origin(origin_path));
  }
  if (const auto* aliases = table["alias"].as_table()) {
    std::vector<std::string> names;
    for (const auto& [key, _] : *aliases) names.emplace_back(key.str());
    std::ranges::sort(names);
    for (const auto& name : names) {
      if (std::ranges::any_of(config.aliases, [&](const CargoAlias& a) { return a.name == name; })) continue;
      const auto* value = aliases->get(name);
      if (auto s = value->value_exact<std::string>()) {
        config.aliases.push_back({name, *s});
      } else if (const auto* array = value->as_array()) {
        std::string joined;
        for (const auto& member : *array)
          if (auto part = member.value_exact<std::string>()) joined += (joined.empty() ? "" : " ") + *part;
        config.aliases.push_back({name, joined});
      }
    }
  }
}

EffectiveCargoConfig effective_cargo_config(const fs::path& dir, const std::vector<std::string>& configs,
                                            const fs::path& cargo_home) {
  return effective_cargo_config(dir, configs, cargo_home, util::process_environment());
}

EffectiveCargoConfig effective_cargo_config(const fs::path& dir, const std::vector<std::string>& configs,
                                            const fs::path& cargo_home, const util::Environment& env) {
  EffectiveCargoConfig config;
  for (auto it = configs.rbegin(); it != configs.rend(); ++it) {
    if (auto table = parse_quietly(*it)) {
      read_cargo_config_file(dir, *table, dir / ".cargo" / "<--config>", config);
      continue;
    }
    auto loaded = util::load_toml_file(fs::path(*it), *it);
    if (loaded && *loaded) {
      read_cargo_config_file(dir, **loaded, fs::path(*it), config);
      continue;
    }
    // The value goes into session records and onto the terminal: a token in
    // it is hidden as it is on the command line.
    config.warnings.push_back(
        fmt::format("--config {} could not be interpreted for analysis", util::redact_args({*it}).front()));
  }

  if (!config.rustc_wrapper)
    if (auto wrapper = env.var("CARGO_BUILD_RUSTC_WRAPPER"))
      config.rustc_wrapper = Origin{*wrapper, "env CARGO_BUILD_RUSTC_WRAPPER"};

  if (!config.build_target) {
    if (auto target = env.var("CARGO_BUILD_TARGET")) {
      if (!target->empty() && target->front() == '[') {
        if (auto table = parse_quietly("v = " + *target); table && table->get("v"))
          config.build_target = config_target_list(*table->get("v"), dir);
      } else {
        config.build_target = config_target_list(toml::value<std::string>(*target), dir);
      }
    }
  }

  for (const auto& name : env.names_with_prefix("CARGO_ALIAS_")) {
    if (name.size() < 12) continue;
    auto value = env.var(name);
    if (!value) continue;
    std::string alias = util::ascii_lower(std::string_view(name).substr(12));
    std::ranges::replace(alias, '_', '-');
    config.aliases.push_back({std::move(alias), *value, true});
  }

  std::vector<fs::path> seen, files;
  for (const auto& ancestor : util::ancestors(dir)) find_cargo_config_file(ancestor / ".cargo", seen, files);
  find_cargo_config_file(cargo_home, seen, files);
  for (const auto& file : files) {
    auto loaded = util::load_toml_file(file, util::os_to_string_lossy(file));
    if (!loaded || !*loaded) {
      config.warnings.push_back(fmt::format("{} could not be parsed for analysis", util::os_to_string_lossy(file)));
      continue;
    }
    read_cargo_config_file(dir, **loaded, file, config);
  }
  return config;
}

std::vector<std::pair<std::string, std::string>> manifest_profile_keys(const fs::path& dir) {
  fs::path manifest = dir / "Cargo.toml";
  auto loaded = util::load_toml_file(manifest, util::os_to_string_lossy(manifest));
  if (!loaded || !*loaded) return {};
  const auto* profile = (**loaded).get("profile");
  if (!profile || !profile->is_table()) return {};
  std::vector<std::string> keys;
  flatten_toml_keys("", *profile, keys);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& key : keys) out.emplace_back(std::move(key), "manifest " + util::os_to_string_lossy(manifest));
  return out;
}

std::vector<std::pair<std::string, std::string>> env_profile_keys() {
  return env_profile_keys(util::process_environment());
}

std::vector<std::pair<std::string, std::string>> env_profile_keys(const util::Environment& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : env.names_with_prefix("CARGO_PROFILE_"))
    if (name.size() >= 14) out.emplace_back(util::ascii_lower(std::string_view(name).substr(14)), "env " + name);
  return out;
}

std::optional<Origin> rustc_wrapper_env(const EffectiveCargoConfig& config) {
  return rustc_wrapper_env(config, util::process_environment());
}

std::optional<Origin> rustc_wrapper_env(const EffectiveCargoConfig& config, const util::Environment& env) {
  if (auto wrapper = env.var("RUSTC_WRAPPER")) {
    if (wrapper->empty()) return std::nullopt;
    return Origin{*wrapper, "env RUSTC_WRAPPER"};
  }
  if (config.rustc_wrapper && !config.rustc_wrapper->value.empty()) return config.rustc_wrapper;
  return std::nullopt;
}

}  // namespace resolve
