// Configuration files: finding the repository's, reading TOML values, and
// laying a file's members over the settings.

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/toml_value.hpp"
#include "util/paths.hpp"
#include "util/toml.hpp"

namespace config {

// A TOML string is validated exactly like any other text. An integer is turned back into its
// decimal text so the kind's own check still runs: cache.max-size = 1024 becomes "1024" and is
// checked as a size. A negative integer, or an integer for a text or choice key, falls through to
// the type error.
util::Result<SettingValue> from_toml_value(const ConfigKeySpec& spec, const toml::node& node, std::string_view source) {
  if (const auto* text = node.as_string()) return parse_value(spec, text->get(), source);
  if (const auto* number = node.as_integer()) {
    bool numeric = spec.kind == ConfigKind::Int || spec.kind == ConfigKind::Size || spec.kind == ConfigKind::Threads;
    if (numeric && number->get() >= 0) return parse_value(spec, std::to_string(number->get()), source);
  }
  // Booleans are taken only for bool keys; a quoted "yes" for a bool key was already handled by
  // the string branch above.
  if (const auto* flag = node.as_boolean(); flag && spec.kind == ConfigKind::Bool) return SettingValue(flag->get());
  return util::fail(fmt::format("invalid type for `{}` from {}", spec.key, source));
}

std::optional<fs::path> repository_config_path(const fs::path& start_dir) {
  // The first existing candidate wins, so a nested directory's file shadows one further up.
  for (const fs::path& dir : util::ancestors(start_dir)) {
    fs::path candidate = dir / ".zelko" / "config.toml";
    if (util::is_file_candidate(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

util::Result<void> apply(EffectiveSettings& settings, const ConfigKeySpec& spec, const toml::node& node,
                         const std::string& label) {
  auto value = from_toml_value(spec, node, label);
  if (!value) return util::fail(std::move(value.error()));
  // Replaces whatever an earlier layer set, so the last file to name a key wins and its path
  // becomes the source.
  settings.values.insert_or_assign(std::string(spec.key), Setting{label, std::move(*value)});
  return {};
}

}  // namespace

util::Result<void> merge_config_file(EffectiveSettings& settings, const fs::path& path) {
  std::string label = util::os_to_string_lossy(path);
  auto loaded = util::load_toml_file(path, label);
  if (!loaded) return util::fail(std::move(loaded.error()));
  // No table means the file was not there, and the settings stay as they are.
  if (!*loaded) return {};
  const toml::table& document = **loaded;

  // toml::table keeps its members sorted by name, byte for byte, which is the
  // order errors must be found in.
  for (const auto& [name, node] : document) {
    std::string_view member = name.str();
    // An undotted top-level name that is itself a key, such as output or mode, is applied
    // directly; any other name must be a section.
    if (member.find('.') == std::string_view::npos) {
      if (const auto* spec = find_key(member)) {
        if (auto applied = apply(settings, *spec, node, label); !applied) return applied;
        continue;
      }
    }
    const auto* section = node.as_table();
    if (!section) return util::fail(fmt::format("`{}` in {} must be a table", member, label));
    for (const auto& [inner, value] : *section) {
      // A section's members are joined to their section: [cache] max-size is looked up as
      // "cache.max-size".
      std::string key = fmt::format("{}.{}", member, inner.str());
      const auto* spec = find_key(key);
      if (!spec) return util::fail(fmt::format("unknown configuration key `{}` in {}", key, label));
      if (auto applied = apply(settings, *spec, value, label); !applied) return applied;
    }
  }
  return {};
}

}  // namespace config
