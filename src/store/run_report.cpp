/*
 * Writes a whole RunReport as one JSON object and reads it back. serialize inserts the members in
 * the order of the report layout and hands each to its section's writer. parse_run_report fetches
 * each member by name, through member_or_null or section_if_present, and passes it to that
 * section's parser. The *_of functions parse a single member straight from a report value, leaving
 * the other members unparsed. Sections held as optional are written as null when absent, and read
 * as absent when missing or null.
 */
#include "store/run_report.hpp"

#include <string_view>
#include <utility>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {
namespace json = boost::json;

namespace {

// When the member is missing, this returns a reference to a function-local static null. Callers
// can then chain lookups, for example `command` and then its members, with no copies and no
// pointer checks. The static lives until the program ends, so the reference stays valid.
const json::value& member_or_null(const json::value& value, std::string_view name) {
  static const json::value null;
  const auto* found = util::member_of(&value, name);
  return found ? *found : null;
}

// Both overloads write an absent value as null, so the key itself is always present.
json::value optional_value(const std::optional<std::string>& text) { return util::text_or_null(text); }

json::value optional_value(const std::optional<std::int64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

// A section the analysis did not compute is null.
template <class Section>
json::value section_or_null(const std::optional<Section>& section) {
  return section ? json::value(serialize(*section)) : json::value(nullptr);
}

// A missing member and an explicit null both give no section. Any other value, even a non-object,
// goes to the parser: `"rebuilds": null` gives nothing, while `"rebuilds": 5` gives a present
// section.
template <class Parse>
auto section_if_present(const json::value& report, std::string_view name, Parse parse)
    -> std::optional<decltype(parse(report))> {
  const auto* section = util::member_of(&report, name);
  if (!section || section->is_null()) return std::nullopt;
  return parse(*section);
}

}  // namespace

// Every member is always written. The nested `command` and `result` objects are built here in
// place.
json::object serialize(const RunSummary& run) {
  json::object out;
  out["id"] = run.id;
  out["parent_session_id"] = optional_value(run.parent_session_id);
  out["state"] = optional_value(run.state);
  out["started_at"] = optional_value(run.started_at);
  out["started_wall_ns"] = run.started_wall_ns;
  out["duration_ns"] = run.duration_ns;
  json::object command;
  command["family"] = run.command.family;
  command["entry"] = run.command.entry;
  command["argv_redacted"] = run.command.argv_redacted;
  command["cwd_token"] = run.command.cwd_token;
  command["profile"] = run.command.profile;
  command["targets"] = run.command.targets;
  out["command"] = std::move(command);
  // The exit code and the signal are written as null when absent, next to the policy text.
  out["result"] = json::object{{"cargo_exit_code", optional_value(run.cargo_exit_code)},
                               {"signal", optional_value(run.signal)},
                               {"policy", run.result_policy}};
  out["scenario"] = run.scenario;
  out["upstream"] = run.upstream;
  out["wrappers"] = run.wrappers;
  out["overhead"] = run.overhead;
  out["notes"] = run.notes;
  return out;
}

RunSummary parse_run_summary(const json::value& value) {
  RunSummary run;
  // The lookup runs on any value, so it works on the static null that member_or_null hands back
  // for a missing `command` or `result`.
  auto text = [&](const json::value& from, std::string_view name) {
    return util::text_or_empty(util::member_of(&from, name));
  };
  run.id = text(value, "id");
  run.parent_session_id = util::optional_text(util::member_of(&value, "parent_session_id"));
  run.state = util::optional_text(util::member_of(&value, "state"));
  run.started_at = util::optional_text(util::member_of(&value, "started_at"));
  // A missing or unusable time reads as 0, not as absent.
  run.started_wall_ns = util::unsigned_of(util::member_of(&value, "started_wall_ns")).value_or(0);
  run.duration_ns = util::unsigned_of(util::member_of(&value, "duration_ns")).value_or(0);
  // This is a reference either into `value` or to the static null, so `value` must outlive the
  // reads below.
  const auto& command = member_or_null(value, "command");
  run.command.family = text(command, "family");
  run.command.entry = member_or_null(command, "entry");
  run.command.argv_redacted = member_or_null(command, "argv_redacted");
  run.command.cwd_token = text(command, "cwd_token");
  run.command.profile = text(command, "profile");
  run.command.targets = member_or_null(command, "targets");
  const auto& result = member_or_null(value, "result");
  run.cargo_exit_code = util::signed_of(util::member_of(&result, "cargo_exit_code"));
  run.signal = util::signed_of(util::member_of(&result, "signal"));
  run.result_policy = text(result, "policy");
  run.scenario = member_or_null(value, "scenario");
  run.upstream = member_or_null(value, "upstream");
  run.wrappers = member_or_null(value, "wrappers");
  run.overhead = member_or_null(value, "overhead");
  run.notes = member_or_null(value, "notes");
  return run;
}

// The report is taken by value so that toolchain can be moved into the output rather than copied;
// passing an rvalue avoids copying the report.
json::object serialize(RunReport report) {
  json::object out;
  out["schema_version"] = kRunReportSchema;
  out["run"] = serialize(report.run);
  out["workspace"] = serialize(report.workspace);
  out["toolchain"] = std::move(report.toolchain);
  out["environment"] = serialize(report.environment);
  out["policy"] = serialize(report.policy);
  out["metrics"] = serialize(report.metrics);
  out["cache"] = serialize(report.cache);
  out["critical_path"] = serialize(report.critical_path);
  out["critical_path_model"] = serialize(report.critical_path_model);
  json::array units;
  units.reserve(report.units.size());
  // Each unit goes through serialize_unit, so serialize_list's call to an overload named serialize
  // does not apply here.
  for (const auto& unit : report.units) units.emplace_back(serialize_unit(unit));
  out["units"] = std::move(units);
  out["edges"] = serialize(report.edges);
  out["rebuilds"] = section_or_null(report.rebuilds);
  out["duplication"] = section_or_null(report.duplication);
  out["build_scripts"] = serialize(report.build_scripts);
  out["proc_macros"] = section_or_null(report.proc_macros);
  // The same null-when-absent rule as section_or_null, written out for codegen.
  out["codegen"] = report.codegen ? json::value(serialize(*report.codegen)) : json::value(nullptr);
  out["artifacts"] = serialize(report.artifacts);
  out["recommendations"] = serialize(report.recommendations);
  out["budget"] = serialize(report.budget);
  out["unavailable"] = serialize(report.unavailable);
  return out;
}

// The members are read in a different order from the one serialize writes. Each is fetched by
// name, so reading order has no effect on the result or on the written layout.
RunReport parse_run_report(const json::value& value) {
  RunReport report;
  report.run = run_of(value);
  report.metrics = metrics_of(value);
  report.cache = cache_of(value);
  report.critical_path_model = critical_path_model_of(value);
  report.workspace = workspace_of(value);
  // Handed on as stored, and null when the report has no toolchain.
  report.toolchain = member_or_null(value, "toolchain");
  report.environment = environment_of(value);
  report.policy = policy_of(value);
  report.critical_path = critical_path_of(value);
  report.units = units_of(value);
  report.edges = parse_edges(member_or_null(value, "edges"));
  report.rebuilds = section_if_present(value, "rebuilds", parse_rebuilds_section);
  report.duplication = section_if_present(value, "duplication", parse_duplication_section);
  report.build_scripts = build_scripts_of(value);
  report.proc_macros = section_if_present(value, "proc_macros", parse_proc_macros_section);
  // The same rule as section_if_present: missing or null leaves codegen absent.
  if (const auto* codegen = util::member_of(&value, "codegen"); codegen && !codegen->is_null())
    report.codegen = parse_codegen_section(*codegen);
  report.artifacts = artifacts_of(value);
  report.recommendations = recommendations_of(value);
  report.budget = parse_budget_section(member_or_null(value, "budget"));
  report.unavailable = notes_of(value);
  return report;
}

// Each of these accessors passes the named member, or null when it is missing, to that section's
// parser.
RunSummary run_of(const json::value& report) { return parse_run_summary(member_or_null(report, "run")); }

RunMetrics metrics_of(const json::value& report) { return parse_run_metrics(member_or_null(report, "metrics")); }

CriticalPathModel critical_path_model_of(const json::value& report) {
  return parse_critical_path_model(member_or_null(report, "critical_path_model"));
}

CacheSection cache_of(const json::value& report) { return parse_cache_section(member_or_null(report, "cache")); }

std::vector<CriticalPathStep> critical_path_of(const json::value& report) {
  return parse_critical_path(member_or_null(report, "critical_path"));
}

WorkspaceSection workspace_of(const json::value& report) {
  return parse_workspace_section(member_or_null(report, "workspace"));
}

EnvironmentSection environment_of(const json::value& report) {
  return parse_environment_section(member_or_null(report, "environment"));
}

PolicySection policy_of(const json::value& report) { return parse_policy_section(member_or_null(report, "policy")); }

ArtifactsSection artifacts_of(const json::value& report) {
  return parse_artifacts_section(member_or_null(report, "artifacts"));
}

std::vector<Recommendation> recommendations_of(const json::value& report) {
  return parse_recommendations(member_or_null(report, "recommendations"));
}

RunNotes notes_of(const json::value& report) { return parse_run_notes(member_or_null(report, "unavailable")); }

// Unlike parse_run_report, this always returns a section: a missing or null member is passed to
// the parser instead of giving no section.
RebuildsSection rebuilds_of(const json::value& report) {
  return parse_rebuilds_section(member_or_null(report, "rebuilds"));
}

DuplicationSection duplication_of(const json::value& report) {
  return parse_duplication_section(member_or_null(report, "duplication"));
}

std::vector<BuildScriptRow> build_scripts_of(const json::value& report) {
  return parse_build_script_rows(member_or_null(report, "build_scripts"));
}

ProcMacrosSection proc_macros_of(const json::value& report) {
  return parse_proc_macros_section(member_or_null(report, "proc_macros"));
}

std::vector<StoredUnit> units_of(const json::value& report) {
  // Through parse_list, so a units member that is not an array reads as no units.
  return parse_list(member_or_null(report, "units"), parse_unit);
}

// As with rebuilds_of, a missing or null codegen still goes to the parser and yields a section.
CodegenSection codegen_of(const json::value& report) {
  return parse_codegen_section(member_or_null(report, "codegen"));
}

}  // namespace store
