#pragma once
// Where a build ran, as the run analysis records it: Cargo's view of the
// workspace, the version-control state, the toolchain and the machine.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "discover/metadata.hpp"
#include "util/layout.hpp"

namespace analyze {

// What the facts are asked of. `metadata` and `vcs` are asked only of the
// newest session, whose working tree still tells how it was built.
struct EnvironmentQuery {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::string> toolchain_override;
  std::optional<std::string> manifest_path;
  std::optional<std::string> observed_rustc;
  // The machine record the session took while it ran; null in the records of
  // versions that did not take it, whose machine is then described as this
  // process sees it.
  boost::json::value machine_at_build = nullptr;
  bool metadata = false;
  bool vcs = false;
};

// Each record is null when it is not known; `workspace_note` replaces the
// note "workspace" when Cargo's metadata was asked for and not obtained, and
// `unavailable` holds the notes of the other facts not known.
struct EnvironmentFacts {
  // Cargo's view of the workspace when it was asked for and obtained; the
  // duplication of packages reads it too.
  std::optional<discover::CargoMetadata> metadata;
  std::optional<std::string> workspace_note;
  std::optional<std::string> dependency_graph_note;
  boost::json::value workspace = nullptr;
  std::optional<std::filesystem::path> target_dir;
  std::optional<std::filesystem::path> build_dir;
  boost::json::value vcs = nullptr;
  boost::json::value toolchain = nullptr;
  boost::json::value machine = nullptr;
  std::vector<std::pair<std::string, std::string>> unavailable;
};

inline constexpr std::string_view kNotComputed = "this version does not compute it";

EnvironmentFacts environment_records(const util::Layout& layout, const util::Environment& env,
                                     const EnvironmentQuery& query, const config::EffectiveSettings& settings);

}  // namespace analyze
