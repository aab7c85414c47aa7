#pragma once
// The run report (`runs/<id>.json`, schema "1.0"): what the analysis of one
// session found. Its members, in this order:
//
//   schema_version, run, workspace, toolchain, environment, policy, metrics,
//   cache, critical_path, critical_path_model, units, edges, rebuilds,
//   duplication, build_scripts, proc_macros, codegen, artifacts,
//   recommendations, budget, unavailable
//
// Every member but `toolchain` (discovery's record, handed on) has a record
// of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/artifacts_section.hpp"
#include "store/budget_section.hpp"
#include "store/build_scripts_section.hpp"
#include "store/cache_section.hpp"
#include "store/codegen_section.hpp"
#include "store/critical_path.hpp"
#include "store/critical_path_model.hpp"
#include "store/duplication_section.hpp"
#include "store/edge.hpp"
#include "store/environment_section.hpp"
#include "store/policy_section.hpp"
#include "store/proc_macros_section.hpp"
#include "store/rebuilds_section.hpp"
#include "store/recommendations.hpp"
#include "store/run_metrics.hpp"
#include "store/run_notes.hpp"
#include "store/unit.hpp"
#include "store/workspace_section.hpp"

namespace store {

inline constexpr std::string_view kRunReportSchema = "1.0";

// The report's `run`: the session as the analysis saw it.
//
//   { id, parent_session_id, state, started_at, started_wall_ns, duration_ns,
//     command: {family, entry, argv_redacted, cwd_token, profile, targets},
//     result: {cargo_exit_code, signal, policy},
//     scenario, upstream, wrappers, overhead, notes }
//
// The members the session record hands on unchanged stay as its values.
struct RunSummary {
  std::string id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> state;
  std::optional<std::string> started_at;
  std::uint64_t started_wall_ns = 0;
  std::uint64_t duration_ns = 0;
  struct Command {
    std::string family;
    boost::json::value entry;
    boost::json::value argv_redacted;
    std::string cwd_token;
    std::string profile;
    boost::json::value targets;
    bool operator==(const Command&) const = default;
  } command;
  std::optional<std::int64_t> cargo_exit_code;
  std::optional<std::int64_t> signal;
  std::string result_policy = "not-evaluated";
  boost::json::value scenario;
  boost::json::value upstream;
  boost::json::value wrappers;
  boost::json::value overhead;
  boost::json::value notes;

  bool operator==(const RunSummary&) const = default;
};

boost::json::object serialize(const RunSummary& run);

// Members that are missing or of another type read as absent ("" for texts,
// 0 for the times, null for the values handed on).
RunSummary parse_run_summary(const boost::json::value& value);

struct RunReport {
  RunSummary run;
  WorkspaceSection workspace;
  // The toolchain record, handed on as discovery gave it.
  boost::json::value toolchain;
  EnvironmentSection environment;
  PolicySection policy;
  RunMetrics metrics;
  CacheSection cache;
  std::vector<CriticalPathStep> critical_path;
  CriticalPathModel critical_path_model;
  std::vector<StoredUnit> units;
  std::vector<Edge> edges;
  // The sections are null when the analysis did not compute them.
  std::optional<RebuildsSection> rebuilds;
  std::optional<DuplicationSection> duplication;
  std::vector<BuildScriptRow> build_scripts;
  std::optional<ProcMacrosSection> proc_macros;
  // Null when the analysis did not compute it.
  std::optional<CodegenSection> codegen;
  ArtifactsSection artifacts;
  std::vector<Recommendation> recommendations;
  BudgetSection budget;
  RunNotes unavailable;

  bool operator==(const RunReport&) const = default;
};

boost::json::object serialize(RunReport report);

// A member that is missing reads as null; the members with records of their
// own read as those records read them.
RunReport parse_run_report(const boost::json::value& value);

// One record of a report, read without copying the rest of it.
RunSummary run_of(const boost::json::value& report);
RunMetrics metrics_of(const boost::json::value& report);
CriticalPathModel critical_path_model_of(const boost::json::value& report);
CacheSection cache_of(const boost::json::value& report);
CodegenSection codegen_of(const boost::json::value& report);
RunNotes notes_of(const boost::json::value& report);
std::vector<CriticalPathStep> critical_path_of(const boost::json::value& report);
WorkspaceSection workspace_of(const boost::json::value& report);
EnvironmentSection environment_of(const boost::json::value& report);
PolicySection policy_of(const boost::json::value& report);
RebuildsSection rebuilds_of(const boost::json::value& report);
DuplicationSection duplication_of(const boost::json::value& report);
std::vector<BuildScriptRow> build_scripts_of(const boost::json::value& report);
ProcMacrosSection proc_macros_of(const boost::json::value& report);
std::vector<StoredUnit> units_of(const boost::json::value& report);
ArtifactsSection artifacts_of(const boost::json::value& report);
std::vector<Recommendation> recommendations_of(const boost::json::value& report);

}  // namespace store
