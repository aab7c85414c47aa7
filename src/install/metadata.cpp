/*
 * Reads `cargo metadata` for a single manifest and picks targets out of its JSON. package_metadata
 * runs Cargo through the given engine with --no-deps, returning either the parsed JSON or Cargo's
 * trimmed, redacted stderr as the error. The other functions look through one package's "targets"
 * array. has_binaries asks whether any target has kind "bin". targets_of_kind and default_bins
 * list the targets of a kind whose required features are all in the given set.
 */
#include "install/metadata.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proc.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace install {

// False when "kind" is missing or not an array; otherwise true if any string item equals `kind`.
bool target_has_kind(const boost::json::value& target, std::string_view kind) {
  const auto* kinds = util::json_member(target, "kind");
  if (!kinds || !kinds->is_array()) return false;
  const auto& items = kinds->get_array();
  return std::any_of(items.begin(), items.end(),
                     [&](const boost::json::value& item) { return item.is_string() && item.get_string() == kind; });
}

namespace {

// A target with no "required-features" array is always allowed; otherwise each string feature must
// be in `features`, and non-string items are skipped.
bool features_allow(const boost::json::value& target, const FeatureSet& features) {
  const auto* required = util::json_member(target, "required-features");
  if (!required || !required->is_array()) return true;
  for (const auto& feature : required->get_array())
    if (feature.is_string() && !features.contains(std::string_view(feature.get_string()))) return false;
  return true;
}

}  // namespace

util::Result<boost::json::value> package_metadata(const engine::Engine& engine, const std::filesystem::path& manifest) {
  auto command = engine::cargo_command(
      engine, {"metadata", "--format-version", "1", "--manifest-path", manifest.string(), "--no-deps"},
      resolve::scan_cargo_args({}));
  resolve::guard_cargo_command(command, "install");
  auto output = proc::run_captured(std::move(command));
  if (!output)
    return util::fail(fmt::format("cannot run {}: {}", util::os_to_string_lossy(engine.engine_program),
                                  util::error_text(output.error())));
  // Cargo may name a dependency's git or registry URL, password and all.
  if (!output->status.success())
    return util::fail(util::redact_userinfo(cargo_error_text(util::to_valid_utf8(output->err))));
  // Standard output is parsed whole as a single JSON document.
  auto metadata = util::parse_json(output->out);
  if (!metadata) return util::fail(fmt::format("cargo metadata: {}", metadata.error().message));
  return std::move(*metadata);
}

std::string cargo_error_text(std::string_view stderr_text) {
  // Drops blank lines and trims each line; for example, "  error: x\n\n  caused by y\n" gives
  // "error: x\ncaused by y".
  std::string text;
  for (auto line : util::split_lines(stderr_text)) {
    line = util::trim(line);
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

bool has_binaries(const boost::json::value& package) {
  const auto* targets = util::json_member(package, "targets");
  if (!targets || !targets->is_array()) return false;
  const auto& items = targets->get_array();
  return std::any_of(items.begin(), items.end(), [](const boost::json::value& t) { return target_has_kind(t, "bin"); });
}

std::vector<TargetPair> targets_of_kind(const boost::json::value& package, std::string_view kind,
                                        const FeatureSet& features) {
  std::vector<TargetPair> pairs;
  const auto* targets = util::json_member(package, "targets");
  if (!targets || !targets->is_array()) return pairs;
  for (const auto& target : targets->get_array())
    if (target_has_kind(target, kind) && features_allow(target, features))
      pairs.emplace_back(std::string(kind), util::json_str_field(target, "name"));
  return pairs;
}

std::vector<TargetPair> default_bins(const boost::json::value& package, const FeatureSet& features) {
  return targets_of_kind(package, "bin", features);
}

}  // namespace install
