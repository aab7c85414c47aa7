// The run analysis: one recorded session into its run report, folded into the
// workspace's unit index, under the unit-index lock.

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "analyze/analyze.hpp"
#include "analyze/compile_events.hpp"
#include "analyze/dependency_model.hpp"
#include "analyze/environment.hpp"
#include "analyze/run_report.hpp"
#include "analyze/unit_graph.hpp"
#include "inventory/inventory.hpp"
#include "recommend/recommend.hpp"
#include "resolve/resolve.hpp"
#include "store/run_report.hpp"
#include "store/unit_index.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/time.hpp"
#include "waste/build_scripts.hpp"
#include "waste/codegen.hpp"
#include "waste/duplication.hpp"
#include "waste/incremental.hpp"
#include "waste/proc_macros.hpp"
#include "waste/rebuilds.hpp"
#include "waste/unit_index.hpp"

namespace analyze {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Serves both as the workspace note for an older session and as the reason the VCS "dirty" state
// is absent when the tree was not queried.
constexpr std::string_view kOlderTree =
    "a later run was recorded before this one was analysed; the working tree no "
    "longer reflects it";
// Stored as the critical-path model's method text in every report.
constexpr std::string_view kMethod =
    "longest chain over observed --extern edges; metadata-only dependents start at "
    "the dependency's .rmeta, linking units wait for their whole transitive closure";
constexpr std::string_view kModelNote =
    "unit durations are wall-clock under the build's actual contention; the path "
    "bounds how fast this build could finish with unlimited parallelism";

// Returns a copy, so the report member outlives the record it came from. An absent path gives JSON
// null.
json::value copy_of(const json::value& record, std::string_view dotted) {
  const auto* value = util::json_path(record, dotted);
  return value ? *value : json::value(nullptr);
}

// Only string values count; a number or object at the path gives nullopt.
std::optional<std::string> text_at(const json::value& record, std::string_view dotted) {
  const auto* value = util::json_path(record, dotted);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The error_code overload never throws: an inaccessible path counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// One analysis and what its steps hand on to each other.
struct Analysis {
  const util::Layout& layout;
  const util::Environment& env;
  const store::WorkspaceStore& store;
  std::string session;
  const config::EffectiveSettings& settings;
  // Only the newest session queries the working tree (metadata, VCS) and takes the storage
  // inventory.
  bool latest = false;

  store::SessionRecord record{};
  std::optional<fs::path> root{};
  // "." when the record has no cwd; `describe_environment` also falls back to "." when the
  // directory is gone.
  std::string cwd{};
  // Empty when the record has no command or no family. It is compared with "doc" and stored in the
  // run summary.
  std::string family{};
  bool build_command = false;
  bool observed = false;
  std::uint64_t start_ns = 0;
  std::uint64_t duration_ns = 0;
  util::RedactionRules rules{};
  store::RunNotes notes{};
  // Any entry marks the critical-path model "partial" instead of "observed".
  std::vector<std::string> partial_reasons{};

  // The index as loaded before this run. It is read by rebuilds, duplication, inventory and
  // recommendations, and the run is merged in only at the end.
  store::UnitIndex index{};
  // Its units are moved into `graph` by `read_units`; the remaining counters feed the metrics and
  // cache sections.
  CompileEvents events{};
  UnitGraph graph{};
  DependencyModel model{};
  EnvironmentFacts environment{};
  // Either the discovered VCS fingerprint with the build's revision added, or a record built from
  // the session's git head alone.
  json::value vcs{};
  // Absent when the record names no messages file. A non-array value is treated like no messages
  // in `note_limits` and `assemble_report`.
  std::optional<json::value> messages{};
  store::ArtifactsSection artifacts{};
  // The diagnosis sections by their place in the report ("policy.incremental").
  json::object sections{};
  // Each optional section left empty is noted as not computed in `assemble_report`.
  std::optional<store::RebuildsSection> rebuilds{};
  std::optional<store::DuplicationSection> duplication{};
  std::optional<store::ProcMacrosSection> proc_macros{};
  std::optional<store::CodegenSection> codegen{};
  // Set by `assemble_report`; `recommend_changes` then adds "recommendations".
  json::object report{};
};

// Notes are keyed by the report location they explain and end up as the report's `unavailable`
// member.
void note(Analysis& a, std::string_view key, std::string_view text) { a.notes.set(key, text); }

// The record's facts every later step reads; an absent record ends the
// analysis before anything is read or written.
bool read_session(Analysis& a) {
  auto record = store::load_session_record(a.store, a.session);
  // A missing record returns false before the index is loaded or anything is written.
  if (!record) return false;
  a.record = std::move(*record);
  if (a.record.workspace_root) a.root = fs::path(*a.record.workspace_root);
  a.cwd = a.record.cwd.value_or(".");
  // A record without a command yields an empty family, which then resolves like any unknown
  // family.
  a.family = a.record.command ? a.record.command->family.value_or("") : "";
  a.build_command = resolve::is_build_family(resolve::command_family(a.family));
  a.observed = a.record.observed();
  // Missing timings become 0, so the unit window in `read_units` starts at 0.
  a.start_ns = a.record.started_wall_ns.value_or(0);
  a.duration_ns = a.record.duration_ns.value_or(0);
  // Only the workspace root becomes a placeholder inside the report.
  if (a.root) util::add_redaction_rule(a.rules, *a.root, "$WORKSPACE");
  // Sorted once, after every rule is added; this function adds at most one rule.
  util::sort_redaction_rules(a.rules);
  return true;
}

// Placeholders for dependencies Cargo found fresh take the package facts the
// index remembers of their stem.
IndexStems known_stems(const store::UnitIndex& index) {
  IndexStems stems;
  waste::for_each_unit_entry(index, [&](const store::UnitEntry& entry) {
    // The first entry seen for a stem wins; later entries with the same stem are ignored.
    if (!entry.stem || stems.contains(*entry.stem)) return;
    stems.emplace(*entry.stem, IndexStemEntry{entry.package, entry.version, entry.source, entry.kind, entry.mode});
  });
  return stems;
}

// The wrapper's events become units, linked by what their arguments and the
// build scripts' runs show.
void read_units(Analysis& a) {
  // Without an events directory the events stay empty and the graph gets no observed units.
  if (const auto& events_dir = a.record.events_dir)
    a.events = load_compile_events(*events_dir, util::is_true(util::json_path(a.record.policy, "cache.sccache_active")),
                                   a.rules);
  // The window ends at start plus duration, saturating rather than wrapping on overflow.
  a.graph = build_units(std::move(a.events.units), a.start_ns, util::saturating_add(a.start_ns, a.duration_ns),
                        known_stems(a.index));
  // The units were moved out; clearing leaves the vector in a known empty state.
  a.events.units.clear();
}

void model_schedule(Analysis& a) {
  a.model = dependency_model(a.graph.units, a.graph.edges);
  // Steps whose index lies outside the units are skipped instead of indexing out of range.
  for (const auto& step : a.model.critical_path)
    if (step.unit < a.graph.units.size()) a.graph.units[step.unit].on_critical_path = true;
}

// What only the working tree can tell is asked of the newest session alone;
// for an older one the tree has moved on.
void describe_environment(Analysis& a) {
  const bool cwd_exists = path_exists(a.cwd);
  EnvironmentQuery query;
  // A vanished working directory is replaced by the current one, so the toolchain lookup still has
  // somewhere to run.
  query.cwd = cwd_exists ? fs::path(a.cwd) : fs::path(".");
  query.workspace_root = a.root;
  if (const auto& command = a.record.command) {
    query.toolchain_override = command->toolchain_override;
    query.manifest_path = command->manifest_path;
  }
  query.observed_rustc = a.events.observed_rustc;
  query.machine_at_build = a.record.machine;
  // Metadata needs a workspace, the newest session and an existing cwd. VCS needs only a workspace
  // root that still exists.
  query.metadata = a.root && a.latest && cwd_exists;
  query.vcs = a.root && a.latest && path_exists(*a.root);
  a.environment = environment_records(a.layout, a.env, query, a.settings);

  // Only the first matching reason becomes the "workspace" note; a metadata failure is reported
  // only when every earlier condition passed.
  if (!a.root)
    note(a, "workspace", "the command did not run inside a Cargo workspace");
  else if (!cwd_exists)
    note(a, "workspace", "the session's working directory no longer exists");
  else if (!a.latest)
    note(a, "workspace", kOlderTree);
  else if (a.environment.workspace_note)
    note(a, "workspace", *a.environment.workspace_note);

  const auto& git_head = a.record.git_head;
  // The discovered record is used only when VCS was asked for and came back as an object;
  // otherwise the record is built from the session's git head.
  if (query.vcs && a.environment.vcs.is_object()) {
    a.vcs = a.environment.vcs;
    auto& vcs = a.vcs.as_object();
    if (git_head) {
      vcs["revision_at_build"] = *git_head;
      const auto* revision = vcs.if_contains("revision");
      // The note is added only when both revisions are strings and they differ.
      if (revision && revision->is_string() && revision->get_string() != *git_head)
        vcs["note"] = "HEAD moved between the build and its analysis; dirty state describes the tree at analysis time";
    }
  } else {
    json::object vcs;
    vcs["vcs"] = git_head ? json::value("git") : json::value(nullptr);
    vcs["revision"] = git_head ? json::value(*git_head) : json::value(nullptr);
    vcs["revision_at_build"] = vcs["revision"];
    vcs["dirty"] = nullptr;
    // The tree was queried but gave no object: not computed. The tree was not queried: the
    // older-tree reason.
    vcs["unavailable"] = json::object{{"dirty", query.vcs ? kNotComputed : kOlderTree}};
    a.vcs = std::move(vcs);
  }
  // Notes of the other environment facts that could not be learnt are added after the workspace
  // note.
  for (const auto& [key, text] : a.environment.unavailable) note(a, key, text);
}

void read_messages(Analysis& a) {
  // `read_json_file`'s result is assigned as it comes; whether it is an array is checked only
  // where the messages are read.
  if (const auto& file = a.record.cargo_messages_file) a.messages = util::read_json_file(*file);
}

// The session's build directories; the run's units count as used now.
void inventory_build_dirs(Analysis& a) {
  const auto dirs = inventory::build_directories(a.environment.build_dir, a.environment.target_dir);
  // Returns after adding the note; `artifacts.directories` stays empty, so the artifact byte
  // metrics stay empty too.
  if (dirs.empty()) return note(a, "artifacts", "no build directory exists for this workspace");
  inventory::InventoryOptions options;
  // A negative setting is clamped to 0; -3 becomes 0 days.
  options.stale_days = static_cast<std::uint64_t>(
      std::max<std::int64_t>(config::get_int(a.settings, config::Key::ArtifactsStaleDays), 0));
  options.now_ns = util::now_unix_ns();
  // Usage combines the index before the merge with this run's units, which count as used now.
  const auto usage = waste::unit_usage_maps(a.index, a.graph.units);
  auto& reports = a.artifacts.directories.emplace();
  for (const auto& dir : dirs) reports.push_back({inventory::scan_build_dir(dir, usage, options, a.layout)});
}

// The storage inventory is taken only of the newest build's directories.
void take_inventory(Analysis& a) {
  // Checks run in order, and only the first failing one is noted.
  if (!config::get_bool(a.settings, config::Key::ArtifactsInventory)) {
    note(a, "artifacts", "disabled by artifacts.inventory = false");
  } else if (!a.build_command) {
    note(a, "artifacts", "not a build command");
  } else if (!a.latest) {
    note(a, "artifacts", "a later build ran before this session was analysed; the directory no longer reflects it");
  } else {
    inventory_build_dirs(a);
  }
}

waste::DependencyLists dependency_lists(const UnitGraph& graph) {
  // One list per unit, indexed by the dependent unit. Edge lists past the unit count are ignored.
  waste::DependencyLists lists(graph.units.size());
  for (std::size_t unit = 0; unit < graph.edges.size() && unit < lists.size(); ++unit)
    for (const auto& edge : graph.edges[unit]) lists[unit].push_back(edge.dependency);
  return lists;
}

// Each rebuilt unit against the index as it stood before this run; the
// build scripts' history then grows by this run.
void explain_rebuilds(Analysis& a) {
  // Must run before `build_scripts_section`, which grows the index's script history; run the other
  // way, this run's scripts would be compared with themselves.
  a.rebuilds = waste::rebuilds_section(a.graph.units, dependency_lists(a.graph), a.index, a.graph.build_scripts);
  waste::build_scripts_section(a.graph.build_scripts, a.index);
}

// The sections read the index as it stood before this run is merged into it.
void compute_sections(Analysis& a) {
  const auto dependencies = dependency_lists(a.graph);
  std::vector<std::size_t> critical_path;
  for (const auto& step : a.model.critical_path) critical_path.push_back(step.unit);
  const auto& metadata = a.environment.metadata;
  // The Cargo document is passed only when metadata was obtained and holds the full dependency
  // graph; otherwise the pointer is null.
  const boost::json::value* graph = metadata && metadata->full_graph ? &metadata->document : nullptr;
  a.duplication = waste::duplication_section(graph, a.graph.units, dependencies, a.index);
  a.proc_macros = waste::proc_macros_section(a.graph.units, dependencies, critical_path);
  a.codegen = waste::codegen_section(a.graph.units, a.record);
  // Only the incremental-cache section is kept by its report path; `policy_member` reads it back
  // through `section_or_null`.
  a.sections["policy.incremental"] = waste::cache_section(a.graph.units, a.record);
}

// A section not computed stays null with a note; a computed one replaces it.
json::value section_or_null(const Analysis& a, std::string_view name) {
  const auto* section = a.sections.if_contains(name);
  return section ? *section : json::value(nullptr);
}

void note_limits(Analysis& a) {
  // Fresh units are counted only from Cargo's messages, so without an array of them `units_fresh`
  // is empty.
  if (!a.messages || !a.messages->is_array())
    note(a, "metrics.units_fresh",
         "Cargo reports fresh units only in its JSON messages; rerun with --message-format=json on a pipe to capture "
         "them");
  if (!a.observed) {
    // The three cases do not overlap: a nested build first, then a build command without
    // observation, then anything else.
    if (a.record.events_in_parent)
      note(a, "units", "rustc invocations of this nested build are recorded in its parent session");
    else if (a.build_command)
      note(a, "units", "rustc-level observation was not active for this session");
    else
      note(a, "units", "not a build command; session-level record only");
  }
  if (a.family == "doc")
    note(a, "units.rustdoc",
         "rustdoc is not run through RUSTC_WRAPPER; only the check units of `cargo doc` are observed");
  bool executed = false, cpu = false;
  for (const auto& unit : a.graph.units)
    if (is_executed(unit)) {
      executed = true;
      cpu = cpu || unit.cpu_ns.has_value();
    }
  // Noted only when some unit executed and no executed unit carried CPU time.
  if (executed && !cpu)
    note(a, "metrics.cpu_time_ns",
         "compiler resource usage is attributed to the cache client when a wrapper such as sccache runs rustc");

  const auto& state = a.record.state;
  // A missing state also differs from "completed" and gives the reason "the command ended in state
  // ``".
  if (state != "completed")
    a.partial_reasons.push_back(fmt::format("the command ended in state `{}`", state.value_or("")));
  if (a.graph.unmapped_externs != 0)
    a.partial_reasons.push_back(
        fmt::format("{} extern argument(s) could not be mapped to an artifact", a.graph.unmapped_externs));
  // At most one reason is added, however many scripts lack a duration.
  for (const auto& script : a.graph.build_scripts) {
    const auto* duration = script.if_contains("duration_ns");
    if (util::is_true(script.if_contains("ran_in_session")) && (!duration || duration->is_null())) {
      a.partial_reasons.emplace_back("a build script ran without a measurable duration");
      break;
    }
  }
  if (a.build_command && !a.observed) a.partial_reasons.emplace_back("no rustc-level events were recorded");
}

store::RunSummary run_member(const Analysis& a) {
  // The report repeats these members of the record as the record gives them.
  const json::value r = store::serialize(a.record);
  store::RunSummary run;
  run.id = a.session;
  run.parent_session_id = text_at(r, "parent_session_id");
  run.state = text_at(r, "state");
  run.started_at = text_at(r, "started_at");
  run.started_wall_ns = a.start_ns;
  run.duration_ns = a.duration_ns;
  run.command.family = a.family;
  run.command.entry = copy_of(r, "command.entry");
  run.command.argv_redacted = copy_of(r, "command.argv_redacted");
  // Redacted with the session's rules, so a cwd under the workspace root appears with the
  // "$WORKSPACE" placeholder.
  run.command.cwd_token = util::redact_paths(a.rules, a.cwd);
  // "release" only when a command exists with the release flag set; everything else reports "dev".
  run.command.profile = a.record.command && a.record.command->release ? "release" : "dev";
  run.command.targets = copy_of(r, "command.targets");
  run.cargo_exit_code = util::signed_of(util::json_path(r, "result.exit_code"));
  run.signal = util::signed_of(util::json_path(r, "result.signal"));
  run.scenario = copy_of(r, "scenario");
  run.upstream = copy_of(r, "upstream");
  run.wrappers = copy_of(r, "wrappers");
  run.overhead = copy_of(r, "overhead");
  run.notes = copy_of(r, "notes");
  return run;
}

store::WorkspaceSection workspace_member(const Analysis& a) {
  // The fingerprint's members are handed on as discovery found them.
  const auto fingerprint = store::parse_workspace_section(a.environment.workspace);
  auto path_text = [](const std::optional<fs::path>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return util::os_to_string_lossy(*path);
  };
  store::WorkspaceSection workspace = fingerprint;
  // Without an id in the fingerprint, the id is derived from the store's id with a "sha256:"
  // prefix.
  if (!util::json_member(a.environment.workspace, "id")) workspace.id = "sha256:" + a.store.id;
  workspace.root = a.record.workspace_root;
  workspace.target_directory = path_text(a.environment.target_dir);
  workspace.build_directory = path_text(a.environment.build_dir);
  // Prefers the revision at build time; when that is absent, falls back to the revision found at
  // analysis.
  workspace.source_revision = text_at(a.vcs, "revision_at_build");
  if (!workspace.source_revision) workspace.source_revision = text_at(a.vcs, "revision");
  workspace.dirty = copy_of(a.vcs, "dirty");
  workspace.source = a.vcs;
  return workspace;
}

store::PolicySection policy_member(const Analysis& a) {
  store::PolicySection policy;
  policy.workload = copy_of(a.record.policy, "workload");
  policy.fast = copy_of(a.record.policy, "fast");
  // Null when the incremental section was not computed; `assemble_report` adds the matching note.
  policy.incremental = section_or_null(a, "policy.incremental");
  policy.cache = {copy_of(a.record.policy, "cache.provider"), copy_of(a.record.policy, "cache.state"),
                  copy_of(a.record.policy, "cache.detail"), copy_of(a.record.policy, "cache.fail")};
  return policy;
}

// The members in the order readers and the renderers expect them.
void assemble_report(Analysis& a) {
  std::vector<store::CriticalPathStep> critical_path;
  // Steps outside the unit range are dropped here too, so the stored path and the units flagged in
  // `model_schedule` agree.
  for (const auto& step : a.model.critical_path)
    if (step.unit < a.graph.units.size())
      critical_path.emplace_back(critical_path_record(a.graph.units[step.unit], step));
  std::vector<store::StoredUnit> units;
  units.reserve(a.graph.units.size());
  for (const auto& unit : a.graph.units) units.push_back(store::stored_unit(unit));
  // A non-array messages value is passed as null, so the metrics treat Cargo's messages as not
  // captured.
  const json::array* messages = a.messages ? a.messages->if_array() : nullptr;

  store::RunReport r;
  r.run = run_member(a);
  r.workspace = workspace_member(a);
  r.toolchain = a.environment.toolchain;
  r.environment = {a.environment.machine, a.record.env};
  r.policy = policy_member(a);
  r.metrics = run_metrics({a.graph, a.model, a.events, messages, a.artifacts, a.observed, a.duration_ns});
  r.cache = run_cache(a.record.policy, a.events, a.graph.units);
  r.critical_path = std::move(critical_path);
  // The report is "observed" only when `note_limits` found no reason to call the path partial.
  r.critical_path_model = {a.partial_reasons.empty() ? "observed" : "partial",
                           json::array(a.partial_reasons.begin(), a.partial_reasons.end()), std::string(kMethod),
                           std::string(kModelNote)};
  r.units = std::move(units);
  r.edges = edge_records(a.graph);
  // A section this version does not compute says so instead of claiming that
  // nothing was rebuilt.
  r.rebuilds = a.rebuilds;
  r.duplication = a.duplication;
  for (const auto& script : a.graph.build_scripts) r.build_scripts.push_back(store::parse_build_script_row(script));
  r.proc_macros = a.proc_macros;
  r.codegen = a.codegen;
  r.artifacts = a.artifacts;
  // Every note must be set before `unavailable` is copied on the next lines, which is why
  // `note_limits` runs before this function.
  if (a.environment.dependency_graph_note) note(a, "duplication.versions", *a.environment.dependency_graph_note);
  if (!a.rebuilds) note(a, "rebuilds", kNotComputed);
  if (!a.duplication) note(a, "duplication", kNotComputed);
  if (!a.proc_macros) note(a, "proc_macros", kNotComputed);
  if (!a.codegen) note(a, "codegen", kNotComputed);
  if (!a.sections.contains("policy.incremental")) note(a, "policy.incremental", kNotComputed);
  r.unavailable = a.notes;
  // Serialising here fixes the member order; `recommend_changes` then adds one more member.
  a.report = store::serialize(std::move(r));
}

// From the finished report and the index as loaded, before this run joins it:
// a run's own rebuilds must not count as its history.
void recommend_changes(Analysis& a) {
  // Reads the serialised report, so it must follow `assemble_report`, and must come before
  // `merge_into_index` changes the index.
  a.report["recommendations"] = recommend::build_recommendations(a.report, a.index);
}

// A run merged already (its report failed to be written after the index was
// saved) is not merged twice, and the index file is then left as it is.
util::Result<void> merge_into_index(Analysis& a) {
  // Without this check, a retry after a failed report write would record the run twice.
  if (waste::index_has_run(a.index, a.session)) return {};
  // Only exit code 0 counts as success; a signal or any other code counts as failure.
  const bool succeeded = a.record.result.exit_code == 0;
  // When rebuilds were not computed, an empty section is merged.
  waste::record_run_in_index(a.index, a.graph.units, a.rebuilds.value_or(store::RebuildsSection{}),
                             {a.session, a.start_ns, a.family, succeeded});
  if (auto saved = waste::save_unit_index(a.index, store::units_index_path(a.store)); !saved)
    return util::fail(fmt::format("could not update the unit index: {}", util::error_text(saved.error())));
  return {};
}

util::Result<void> write_report(const Analysis& a) {
  // The report is written after the index is saved, so a write failure leaves a merged run that
  // the check in `merge_into_index` skips on the next try.
  if (auto written = util::write_json_durable(store::run_summary_path(a.store, a.session), a.report); !written)
    return util::fail(fmt::format("could not store the run report: {}", util::error_text(written.error())));
  return {};
}

void prune_store(const Analysis& a) {
  auto keep = [&](config::Key key) {
    // Negative retention settings are clamped to 0 before they reach `prune_runs`.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(config::get_int(a.settings, key), 0));
  };
  store::prune_runs(a.store, keep(config::Key::MeasurementKeepRuns), keep(config::Key::MeasurementKeepRawEvents));
}

// Nothing when the session has no record (it may have been pruned since it
// was listed).
util::Result<std::optional<json::value>> analyze_one(const util::Layout& layout, const util::Environment& env,
                                                     const store::WorkspaceStore& store, std::string_view session,
                                                     const config::EffectiveSettings& settings, bool latest,
                                                     bool prune) {
  Analysis a{layout, env, store, std::string(session), settings, latest};
  if (!read_session(a)) return std::nullopt;
  // A failure to load the index ends the analysis before any step runs or anything is written.
  auto index = waste::load_unit_index(store::units_index_path(store));
  if (!index) return tl::unexpected(index.error());
  a.index = std::move(*index);
  // The steps depend on each other's results: units, then schedule, environment, messages,
  // rebuilds, inventory, sections, limits, report, recommendations.
  read_units(a);
  model_schedule(a);
  describe_environment(a);
  read_messages(a);
  explain_rebuilds(a);
  take_inventory(a);
  compute_sections(a);
  note_limits(a);
  assemble_report(a);
  recommend_changes(a);
  // The merge precedes the write. A report written first with a failed merge would be returned as
  // stored by `load_or_analyze_run`, and the run would never be merged.
  if (auto merged = merge_into_index(a); !merged) return tl::unexpected(merged.error());
  if (auto written = write_report(a); !written) return tl::unexpected(written.error());
  // Pruning happens only after the index and the report are both saved.
  if (prune) prune_store(a);
  return json::value(std::move(a.report));
}

std::string no_record(std::string_view session) { return fmt::format("session {} has no record", session); }

}  // namespace

util::Result<util::LockFile> lock_unit_index(const store::WorkspaceStore& store) {
  // The lock file sits beside the unit index, so every analysis of one store contends for the same
  // file.
  auto lock = util::lock_exclusive(store::units_index_path(store).parent_path() / "units.lock");
  if (!lock) return util::fail(fmt::format("could not lock the unit index: {}", util::error_text(lock.error())));
  return std::move(*lock);
}

util::Result<json::value> analyze_session(const util::Layout& layout, const util::Environment& env,
                                          const store::WorkspaceStore& store, std::string_view session,
                                          const config::EffectiveSettings& settings, bool latest) {
  // Analyses only this session, without walking earlier unanalysed ones, and prunes the store
  // afterwards.
  auto report = analyze_one(layout, env, store, session, settings, latest, true);
  if (!report) return tl::unexpected(report.error());
  if (!*report) return util::fail(no_record(session));
  return std::move(**report);
}

util::Result<json::value> load_or_analyze_run(const util::Layout& layout, const util::Environment& env,
                                              const store::WorkspaceStore& store, std::string_view session,
                                              const config::EffectiveSettings& settings, json::storage_ptr storage) {
  const fs::path report_path = store::run_summary_path(store, session);
  // A stored report is returned without taking the lock.
  if (auto stored = util::read_json_document(report_path, storage)) return std::move(*stored);
  auto lock = lock_unit_index(store);
  if (!lock) return tl::unexpected(lock.error());
  // Another process may have analysed it while this one waited.
  if (auto stored = util::read_json_document(report_path, storage)) return std::move(*stored);
  // Checked only under the lock, after both lookups for a stored report have failed.
  if (!store::load_session_record(store, session)) return util::fail(no_record(session));

  auto ids = store::list_session_ids(store);
  for (const auto& id : ids) {
    // IDs are compared as strings. The walk covers the listed ids before the first one not less
    // than the asked session: for ids s1, s2, s3 and session s2, only s1 is considered.
    if (id >= session) break;
    // A report that exists counts, even one that cannot be read.
    if (path_exists(store::run_summary_path(store, id))) continue;
    // Earlier sessions leave the pruning to the asked one, so that no session
    // of the walk is pruned away while the walk still reaches for it.
    auto earlier = analyze_one(layout, env, store, id, settings, false, false);
    // An earlier session whose record is gone returns nullopt, not an error, and the walk goes on.
    if (!earlier) return tl::unexpected(earlier.error());
  }
  // Example: ids s1, s2 with session s2 makes it the newest. An empty list also counts as newest.
  const bool latest = ids.empty() || ids.back() == session;
  auto report = analyze_one(layout, env, store, session, settings, latest, true);
  if (!report) return tl::unexpected(report.error());
  if (!*report) return util::fail(no_record(session));
  return std::move(**report);
}

}  // namespace analyze
