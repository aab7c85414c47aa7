#include "analyze/environment.hpp"

#include <fmt/format.h>

#include "discover/machine.hpp"
#include "discover/toolchain.hpp"
#include "discover/vcs.hpp"
#include "discover/workspace.hpp"
#include "toolchain/engine_report.hpp"
#include "util/json.hpp"

namespace analyze {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> path_member(const boost::json::value& record, std::string_view name) {
  const auto* value = util::json_member(record, name);
  if (!value || !value->is_string()) return std::nullopt;
  return fs::path(std::string(value->get_string()));
}

// Cargo's view of the workspace, asked only of the newest session.
void read_workspace(const util::Layout& layout, const util::Environment& env, const EnvironmentQuery& query,
                    const config::EffectiveSettings& settings, engine::SilentReport& report, EnvironmentFacts& facts) {
  std::optional<fs::path> manifest;
  if (query.manifest_path) manifest = fs::path(*query.manifest_path);
  auto metadata =
      discover::cargo_metadata(layout, env, settings, query.cwd, query.toolchain_override, manifest, report);
  if (!metadata) {
    facts.workspace_note = fmt::format("cargo metadata failed: {}", metadata.error().message);
    return;
  }
  facts.dependency_graph_note = metadata->note;
  facts.workspace = discover::workspace_fingerprint(metadata->document);
  facts.target_dir = path_member(facts.workspace, "target_directory");
  facts.build_dir = path_member(facts.workspace, "build_directory");
  facts.metadata = std::move(*metadata);
}

// Sessions of older versions took no machine record; a damaged one counts as
// none.
bool machine_recorded(const boost::json::value& machine) {
  const auto* cls = util::json_member(machine, "class");
  return cls && cls->is_string();
}

}  // namespace

EnvironmentFacts environment_records(const util::Layout& layout, const util::Environment& env,
                                     const EnvironmentQuery& query, const config::EffectiveSettings& settings) {
  EnvironmentFacts facts;
  // Nothing is shown of the engines opened here: the session analysed ran
  // with the same toolchain, and what cannot be learnt becomes a note.
  engine::SilentReport report;
  if (query.metadata) read_workspace(layout, env, query, settings, report, facts);
  if (query.vcs && query.workspace_root) {
    std::vector<fs::path> leave_out;
    if (facts.target_dir) leave_out.push_back(*facts.target_dir);
    facts.vcs = discover::vcs_fingerprint(*query.workspace_root, leave_out);
  }
  std::error_code ec;
  const fs::path dir = fs::is_directory(query.cwd, ec) ? query.cwd : fs::path(".");
  std::optional<fs::path> compiler;
  if (query.observed_rustc) compiler = fs::path(*query.observed_rustc);
  facts.toolchain =
      discover::toolchain_fingerprint_cached(layout, env, settings, dir, query.toolchain_override, compiler, report);
  // The processors a build could use are those of the session's process,
  // which may have been pinned to fewer than this one may use.
  facts.machine = machine_recorded(query.machine_at_build) ? query.machine_at_build
                                                           : discover::machine_fingerprint(facts.build_dir, env);
  return facts;
}

}  // namespace analyze
