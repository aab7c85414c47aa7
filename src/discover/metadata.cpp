#include "discover/metadata.hpp"

#include <fmt/format.h>

#include "discover/discover.hpp"
#include "util/json.hpp"

namespace discover {
namespace {

util::Result<boost::json::value> read_metadata(const platform::Command& cargo, const std::vector<std::string>& extra,
                                               const std::optional<fs::path>& manifest_path) {
  auto text = run_captured(metadata_command(cargo, extra, manifest_path));
  if (!text) return tl::unexpected(text.error());
  return parse_cargo_metadata(*text);
}

}  // namespace

platform::Command metadata_command(platform::Command cargo, const std::vector<std::string>& extra_args,
                                   const std::optional<fs::path>& manifest_path) {
  for (const char* word : {"metadata", "--format-version", "1"}) cargo.arg(word);
  for (const auto& arg : extra_args) cargo.arg(arg);
  if (manifest_path) cargo.arg("--manifest-path").arg(manifest_path->string());
  return cargo;
}

util::Result<boost::json::value> parse_cargo_metadata(std::string_view text) {
  auto document = util::parse_json(text);
  if (!document) return util::fail(fmt::format("unreadable cargo metadata: {}", document.error().message));
  const auto* version = util::json_member(*document, "version");
  bool one = version && ((version->is_int64() && version->get_int64() == 1) ||
                         (version->is_uint64() && version->get_uint64() == 1));
  if (!one)
    return util::fail(
        fmt::format("unsupported cargo metadata format version {}", version ? util::json_compact(*version) : "null"));
  return document;
}

util::Result<CargoMetadata> cargo_metadata(const util::Layout& layout, const util::Environment& env,
                                           const config::EffectiveSettings& settings, const fs::path& dir,
                                           const std::optional<std::string>& toolchain,
                                           const std::optional<fs::path>& manifest_path, engine::Report& report) {
  auto cargo = engine_cargo_command(layout, env, settings, dir, toolchain, report);
  if (!cargo) return tl::unexpected(cargo.error());
  auto full = read_metadata(*cargo, {"--locked", "--offline"}, manifest_path);
  if (full) return CargoMetadata{std::nullopt, std::move(*full), true};
  auto own = read_metadata(*cargo, {"--no-deps"}, manifest_path);
  if (!own) return tl::unexpected(own.error());
  return CargoMetadata{
      fmt::format("dependency graph not available offline with the current lockfile: {}", full.error().message),
      std::move(*own), false};
}

util::Result<boost::json::value> workspace_metadata(const util::Layout& layout, const util::Environment& env,
                                                    const config::EffectiveSettings& settings, const fs::path& dir,
                                                    engine::Report& report) {
  auto cargo = engine_cargo_command(layout, env, settings, dir, std::nullopt, report);
  if (!cargo) return tl::unexpected(cargo.error());
  return read_metadata(*cargo, {"--no-deps"}, std::nullopt);
}

}  // namespace discover
