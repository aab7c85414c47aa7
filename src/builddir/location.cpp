/*
 * Decides where a Cargo command builds: the user's own target directory when the invocation or
 * environment names one, otherwise a managed directory under <cache>/builds named after the
 * workspace. It also gives the environment that points Cargo at a managed directory, and the
 * directory from which the workspace is located. managed_dir_env sets a marker variable that
 * user_env_dir checks, so a nested command does not mistake an inherited managed path for the
 * user's choice.
 */
#include "builddir/builddir.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace builddir {

namespace {

// ASCII letters, digits and '-' only; every non-ASCII code point is not plain.
bool is_plain_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string trim_chars(std::string_view text, std::string_view chars) {
  auto start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(chars);
  return std::string(text.substr(start, end - start + 1));
}

fs::path against(const fs::path& cwd, const fs::path& value) { return value.is_absolute() ? value : cwd / value; }

// The user's variable, unless it is the managed directory an enclosing command left.
std::optional<std::string> user_env_dir(const util::Environment& env, const char* name,
                                        const std::optional<std::string>& managed) {
  auto value = env.nonempty(name);
  if (!value || (managed && *value == *managed)) return std::nullopt;
  return value;
}

}  // namespace

util::Result<fs::path> builds_dir(const util::Layout& layout) {
  if (!layout.cache()) return util::fail(layout.cache().error());
  return *layout.cache() / "builds";
}

std::string managed_dir_name(const fs::path& root, const std::optional<std::string>& variant) {
  std::string last = util::to_valid_utf8(root.filename().native());
  // A root ending in a separator, e.g. "/w/proj/", has an empty filename, so the name comes from
  // its parent, "proj".
  if (last.empty() && root.has_relative_path()) last = util::to_valid_utf8(root.parent_path().filename().native());
  std::string name;
  std::size_t count = 0;
  // Keeps at most 24 code points and turns each non-plain one into a single '_', e.g. "my café"
  // becomes "my_caf_".
  for (std::size_t i = 0; i < last.size() && count < 24; ++count) {
    auto cp = util::decode_utf8_at(last, i);
    name += is_plain_char(cp.value) ? static_cast<char>(cp.value) : '_';
    i += cp.length;
  }
  // A root with no usable filename, such as "/", is named "workspace".
  if (name.empty()) name = "workspace";
  std::string id = store::workspace_id(root);
  return variant ? fmt::format("{}-{}.{}", name, id, *variant) : fmt::format("{}-{}", name, id);
}

util::Result<fs::path> managed_dir_path(const util::Layout& layout, const fs::path& root,
                                        const std::optional<std::string>& variant) {
  auto builds = builds_dir(layout);
  if (!builds) return builds;
  return *builds / managed_dir_name(root, variant);
}

util::Result<std::optional<std::string>> build_variant(const config::EffectiveSettings& settings) {
  const std::string text = config::get_text(settings, config::Key::BuildVariant);
  if (text.empty()) return std::nullopt;
  // Unlike the name, a variant may contain '_'; a 33-character variant or one with '.' fails.
  bool valid = text.size() <= kMaxVariantLength && std::ranges::all_of(text, [](char c) {
                 return is_plain_char(static_cast<unsigned char>(c)) || c == '_';
               });
  if (!valid)
    return util::fail(
        fmt::format("invalid build variant {} (`build.variant`): a variant is at most {} letters, digits, `-` or `_`",
                    util::quote_text(text), kMaxVariantLength));
  return text;
}

util::Result<std::optional<BuildDirChoice>> user_target_dir(const util::Layout& layout,
                                                            const resolve::CargoInvocation& invocation,
                                                            const fs::path& cwd,
                                                            const std::optional<fs::path>& workspace_root,
                                                            const std::optional<std::string>& variant,
                                                            const util::Environment& env) {
  // Precedence: --target-dir, then the last build.target-dir --config, then CARGO_TARGET_DIR, then
  // CARGO_BUILD_TARGET_DIR, then the managed directory; relative values are taken against cwd.
  if (invocation.target_dir) return BuildDirChoice{against(cwd, *invocation.target_dir), false};
  // Walking from the back makes the last matching --config win.
  for (auto it = invocation.configs.rbegin(); it != invocation.configs.rend(); ++it) {
    constexpr std::string_view kKey = "build.target-dir=";
    if (it->size() < kKey.size() || !it->starts_with(kKey)) continue;
    std::string value = trim_chars(std::string_view(*it).substr(kKey.size()), " \t\n\r\f\v");
    // Whitespace, then double quotes, then single quotes are stripped, so build.target-dir="out"
    // gives out.
    value = trim_chars(trim_chars(value, "\""), "'");
    return BuildDirChoice{against(cwd, value), false};
  }
  auto managed = env.nonempty("ZELKO_MANAGED_TARGET_DIR");
  for (const char* name : {"CARGO_TARGET_DIR", "CARGO_BUILD_TARGET_DIR"})
    if (auto value = user_env_dir(env, name, managed)) return BuildDirChoice{against(cwd, *value), false};
  // Without a workspace root there is no managed directory and no choice at all.
  if (!workspace_root) return std::nullopt;
  auto path = managed_dir_path(layout, *workspace_root, variant);
  if (!path) return util::fail(path.error());
  return BuildDirChoice{*path, true};
}

std::vector<std::pair<std::string, std::string>> managed_dir_env(const BuildDirChoice& choice) {
  if (!choice.managed) return {};
  std::string text = util::os_to_string_lossy(choice.path);
  // One path goes to Cargo's target and build directories and to the marker that user_env_dir
  // compares against.
  return {{"CARGO_TARGET_DIR", text}, {"CARGO_BUILD_BUILD_DIR", text}, {"ZELKO_MANAGED_TARGET_DIR", text}};
}

fs::path locate_start_dir(const resolve::CargoInvocation& invocation, const fs::path& cwd) {
  fs::path base = invocation.directory ? cwd / *invocation.directory : cwd;
  if (invocation.manifest_path) {
    fs::path manifest = base / *invocation.manifest_path;
    // Only a manifest path with a directory part moves the start, e.g. sub/Cargo.toml starts from
    // base/sub while a bare Cargo.toml keeps base.
    if (manifest.has_parent_path() && invocation.manifest_path->has_parent_path()) return manifest.parent_path();
  }
  return base;
}

}  // namespace builddir
