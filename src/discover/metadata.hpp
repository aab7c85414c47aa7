#pragma once
// Cargo's own description of a workspace (`cargo metadata`), read once per
// analysis and shared by the workspace record and the duplication analysis.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "platform/process.hpp"
#include "toolchain/engine_report.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace discover {

namespace fs = std::filesystem;

struct CargoMetadata {
  // Only when the dependency graph is missing: why the whole graph could not
  // be read offline with the lock file as it is.
  std::optional<std::string> note;
  // The output of `cargo metadata --format-version 1`, members in Cargo's order.
  boost::json::value document;
  // The whole dependency graph (a locked, offline run); false when only the
  // workspace's own packages are described (a `--no-deps` run).
  bool full_graph = false;
};

// Reads the metadata locked and offline, so that nothing is downloaded and
// the lock file is never rewritten behind the user's back; when that fails
// (a lock file that needs an update, a package not downloaded), reads the
// workspace's own packages with `--no-deps` and notes why. The error is the
// second run's when both fail.
util::Result<CargoMetadata> cargo_metadata(const util::Layout& layout, const util::Environment& env,
                                           const config::EffectiveSettings& settings, const fs::path& dir,
                                           const std::optional<std::string>& toolchain,
                                           const std::optional<fs::path>& manifest_path, engine::Report& report);

// Only the workspace's own packages and its directories (`target_directory`,
// `build_directory`): `cargo metadata --no-deps`, which resolves no
// dependency, for callers that read nothing of the dependency graph.
util::Result<boost::json::value> workspace_metadata(const util::Layout& layout, const util::Environment& env,
                                                    const config::EffectiveSettings& settings, const fs::path& dir,
                                                    engine::Report& report);

// `cargo` (the command of `engine_cargo_command`) with "metadata",
// "--format-version", "1", the extra arguments, then "--manifest-path" and
// the path when one is given.
platform::Command metadata_command(platform::Command cargo, const std::vector<std::string>& extra_args,
                                   const std::optional<fs::path>& manifest_path);

// One JSON document whose `version` is exactly the integer 1.
util::Result<boost::json::value> parse_cargo_metadata(std::string_view text);

}  // namespace discover
