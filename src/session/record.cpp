// The session record (`sessions/<id>.json`) and the completion that writes
// it: Cargo's messages beside the stored output, analysis when a setting
// asks for it, pruning, and the outcome handed back to the caller.

#include <optional>
#include <utility>

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "analyze/analyze.hpp"
#include "cache.hpp"
#include "compare/compare.hpp"
#include "discover/git_head.hpp"
#include "discover/machine.hpp"
#include "render/budget_text.hpp"
#include "session/cargo_args.hpp"
#include "session/env_snapshot.hpp"
#include "session/record.hpp"
#include "session/runner.hpp"
#include "session/session.hpp"
#include "space/cargo_runs.hpp"
#include "space/schedule.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace session {
namespace {

constexpr std::string_view kLossyNote =
    "the argument vector contained non-UTF-8 values; they were forwarded unchanged and are shown lossily here";

std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return util::os_to_string_lossy(*path);
}

std::uint64_t since(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The caller or a setting asks for the run to be analysed as it ends.
bool analysis_asked(const SessionContext& context, bool budgets) {
  return context.request.analyze_now ||
         config::get_text(context.settings, config::Key::MeasurementFinalize) == "sync" ||
         !config::get_text(context.settings, config::Key::MeasurementReport).empty() || budgets;
}

// The build has ended and stands whatever the analysis does: a failure that
// is no error value is caught here too.
tl::expected<boost::json::value, std::string> analyze_at_end(const SessionContext& context) {
  try {
    auto report = analyze::load_or_analyze_run(context.layout, context.request.env, context.store, context.session_id,
                                               context.settings);
    if (!report) return tl::unexpected(fmt::format("analysis failed: {}", report.error().message));
    return std::move(*report);
  } catch (...) {
    return tl::unexpected(std::string("analysis failed unexpectedly (internal error)"));
  }
}

// A report path that a repository's own configuration names must stay inside
// that repository: a cloned project may not make builds overwrite the user's
// files. Symbolic links on the way are followed before the check.
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  fs::path base = util::canonical_or_given(root);
  auto [end, rest] = std::mismatch(base.begin(), base.end(), dir.begin(), dir.end());
  return end == base.end() && path.filename() != ".." && path.filename() != ".";
}

// `measurement.report`: the report with its paths hidden, "{session}" filled
// in; the error text when it cannot be written.
std::optional<std::string> write_report_file(const SessionContext& context, const boost::json::value& report) {
  std::string text = config::get_text(context.settings, config::Key::MeasurementReport);
  if (text.empty()) return std::nullopt;
  for (std::size_t at = 0; (at = text.find("{session}", at)) != std::string::npos; at += context.session_id.size())
    text.replace(at, 9, context.session_id);
  fs::path path = (context.cwd / fs::path(text)).lexically_normal();
  const auto& repository = context.settings.repository_config;
  if (repository &&
      config::source_of(context.settings, config::Key::MeasurementReport) == util::os_to_string_lossy(*repository)) {
    fs::path root = context.engine.workspace_root.value_or(repository->parent_path().parent_path());
    if (!inside(path, root)) {
      ui::print_status(StatusLevel::Warn,
                       fmt::format("measurement.report from {} names {}, outside the workspace {}; no report file was "
                                   "written",
                                   util::os_to_string_lossy(*repository), util::os_to_string_lossy(path),
                                   util::os_to_string_lossy(root)));
      return std::nullopt;
    }
  }
  auto shown = analyze::redact_record_paths(report, context.engine.workspace_root, context.settings, context.layout,
                                            context.request.env);
  if (auto written = util::write_json_durable(path, shown); !written)
    return fmt::format("could not write report {}: {}", util::os_to_string_lossy(path),
                       util::error_text(written.error()));
  return std::nullopt;
}

// The report file of a checked build carries the budget record, and its
// result beside Cargo's.
void add_budget_record(boost::json::value& report, const boost::json::object& record) {
  auto* fields = report.if_object();
  if (!fields) return;
  (*fields)["budget"] = record;
  auto* run = fields->if_contains("run");
  auto* result = run && run->is_object() ? run->get_object().if_contains("result") : nullptr;
  if (result && result->is_object())
    result->get_object()["policy"] = record.contains("result") ? record.at("result") : boost::json::value(nullptr);
}

void apply_budget_check(compare::BudgetCheck check, SessionOutcome& outcome) {
  outcome.exit_override = check.exit_override;
  if (check.failure)
    outcome.budget_line = compare::BudgetStatusLine{true, std::move(*check.failure)};
  else
    outcome.budget_line = compare::budget_status_line(check.record, render::budget_evaluations_summary(check.record));
}

// `cargo` and Cargo's arguments as text, secrets and paths redacted.
std::vector<std::string> redacted_words(const std::vector<std::string>& argv,
                                        const resolve::CargoInvocation& invocation, const util::RedactionRules& rules) {
  std::vector<std::string> args;
  args.reserve(argv.size());
  for (const auto& arg : argv) args.push_back(util::to_valid_utf8(arg));
  // The secrets are found in the user's words alone: the token after `login`
  // is one only when `login` is the first word that is not an option. An
  // alias that runs `login` (`lg = "login"`) is read as the login it runs.
  std::optional<std::string> alias;
  const auto at = invocation.subcommand_index;
  if (invocation.alias_of == "login" && at && *at < args.size()) alias = std::exchange(args[*at], "login");
  std::vector<std::string> redacted = util::redact_args(args);
  if (alias) redacted[*at] = std::move(*alias);
  std::vector<std::string> shown{"cargo"};
  for (const auto& arg : redacted) shown.push_back(util::redact_paths(rules, arg));
  return shown;
}

}  // namespace

store::SessionRecord build_session_record(const SessionContext& context, const CargoRunResult& run,
                                          std::string_view state, const std::vector<std::string>& notes,
                                          const util::RedactionRules& rules,
                                          const std::optional<std::string>& cargo_messages_file) {
  const auto& invocation = context.invocation;
  store::SessionRecord record;
  record.id = context.session_id;
  record.parent_session_id = context.parent_session_id;
  record.state = std::string(state);
  record.started_wall_ns = run.started_wall_ns;
  record.started_at = util::format_rfc3339_ns(run.started_wall_ns);
  record.duration_ns = run.duration_ns;

  store::SessionCommand command;
  command.family = std::string(resolve::family_name(invocation.family));
  command.name = invocation.subcommand;
  command.alias_of = invocation.alias_of;
  command.entry = context.request.entry_command ? "zelko" : "cargo-shim";
  command.argv_redacted = redacted_words(context.request.argv, invocation, rules);
  command.toolchain_override = invocation.toolchain_override;
  command.manifest_path = path_text(invocation.manifest_path);
  command.targets = context.engine.build_targets;
  command.release = invocation.release;
  command.json_messages = invocation.json_messages;
  record.command = std::move(command);

  record.cwd = util::os_to_string_lossy(context.cwd);
  record.workspace_root = path_text(context.engine.workspace_root);
  record.workspace_id = context.store.id;

  fs::path cargo = toolchain::tool_path(context.engine.toolchain.dir, "cargo");
  record.upstream =
      store::SessionUpstream{util::os_to_string_lossy(cargo), util::os_to_string_lossy(util::canonical_or_given(cargo)),
                             context.engine.toolchain.name, describe_toolchain_source(context.engine.source)};

  if (run.exit_status.signal)
    record.result.signal = *run.exit_status.signal;
  else
    record.result.exit_code = run.exit_status.code;

  record.instrumented = context.wrapper.instrumented;
  record.events_in_parent = context.wrapper.events_in_parent;
  record.events_dir = path_text(context.wrapper.event_dir);
  record.cargo_messages_file = cargo_messages_file;
  record.wrappers = context.wrapper.wrappers;
  record.policy = context.wrapper.policy;
  record.env = environment_snapshot(rules, config::get_text(context.settings, config::Key::SecurityPersistEnvironment),
                                    context.request.env);
  if (context.engine.workspace_root) record.git_head = discover::read_git_head(*context.engine.workspace_root);
  record.scenario = context.request.scenario ? boost::json::value(*context.request.scenario) : nullptr;
  record.overhead = store::SessionOverhead{run.preflight_ns, since(run.post_start)};

  std::vector<std::string> shown_notes;
  for (const auto& note : notes) shown_notes.push_back(util::redact_paths(rules, note));
  record.notes = std::move(shown_notes);
  // Taken here, by the process Cargo ran under: a later analysis may run
  // with other processors available.
  record.machine = discover::machine_fingerprint(std::nullopt, context.request.env);
  return record;
}

boost::json::array redacted_command_line(const std::vector<std::string>& argv,
                                         const resolve::CargoInvocation& invocation,
                                         const util::RedactionRules& rules) {
  auto words = redacted_words(argv, invocation, rules);
  return boost::json::array(words.begin(), words.end());
}

namespace {

// Everything the end of one session learns, filled in by the steps of
// `complete_session` in their order.
struct Completion {
  SessionContext& context;
  CargoRunResult& run;
  SessionOutcome outcome{};
  bool strict = false;
  bool cargo_succeeded = false;
  util::RedactionRules rules{};
  std::vector<std::string> notes{};
  std::optional<std::string> messages_file{};
  bool recorded = false;
  // Whether this build's budgets are checked; set with the analysis.
  bool budgets = false;
  // The report as the report file shows it, once the analysis has one.
  std::optional<boost::json::value> shown{};
  // The one warning the session ends with, if any.
  std::optional<std::string> error{};
};

Completion begin_completion(SessionContext& context, CargoRunResult& run) {
  Completion end{context, run};
  end.outcome.exit_status = run.exit_status;
  end.outcome.renderer_failed = run.renderer_failed;
  end.outcome.cancelled_by = run.cancelled_by;
  end.strict = config::get_bool(context.settings, config::Key::MeasurementStrict);
  end.cargo_succeeded = run.exit_status.success();
  return end;
}

// A state directory that cannot be written ends the session here: the build
// stands, and only a strict measurement fails it.
SessionOutcome unrecorded(Completion& end) {
  ui::print_status(StatusLevel::Warn, fmt::format("state directory {} is not writable; this run was not recorded",
                                                  util::os_to_string_lossy(end.context.store.dir)));
  if (end.strict && end.cargo_succeeded) end.outcome.exit_override = 2;
  return std::move(end.outcome);
}

// sccache's counters after the build, beside those taken before it.
void take_sccache_snapshot(Completion& end) {
  auto& wrapper = end.context.wrapper;
  if (auto* cache_policy = wrapper.policy["cache"].if_object();
      cache_policy && cache_policy->contains("stats_before") && wrapper.sccache_program) {
    // A second snapshot that cannot be read leaves the first alone.
    if (auto after = cache::read_sccache_stats(*wrapper.sccache_program))
      (*cache_policy)["stats_after"] = std::move(*after);
  }
}

void gather_notes(Completion& end) {
  end.notes = end.context.cargo_config.warnings;
  if (argv_lossy_note(end.context.request.argv)) end.notes.emplace_back(kLossyNote);
}

// Cargo's JSON messages go beside the run's events, where the record points.
void store_cargo_messages(Completion& end) {
  const auto& run = end.run;
  if (!run.messages || !end.context.wrapper.event_dir) return;
  boost::json::array messages(run.messages->begin(), run.messages->end());
  fs::path path = *end.context.wrapper.event_dir / "cargo-messages.json";
  if (util::write_file_atomic(path, util::json_compact(messages), false))
    end.messages_file = util::os_to_string_lossy(path);
}

// The record comes before the analysis, which reads the run back from it.
void write_record(Completion& end) {
  const SessionContext& context = end.context;
  const CargoRunResult& run = end.run;
  // A build the user stopped is cancelled, whatever Cargo made of the signal.
  const bool cancelled = run.cancelled_by || run.exit_status.signal;
  std::string state = cancelled ? "cancelled" : run.exit_status.code == 0 ? "completed" : "failed";
  auto record = build_session_record(context, run, state, end.notes, end.rules, end.messages_file);
  auto written = util::write_file_atomic(store::session_record_path(context.store, context.session_id),
                                         util::json_compact(store::serialize(record)), false);
  end.outcome.session_id = context.session_id;
  end.recorded = written.has_value();
  if (!written) end.error = fmt::format("could not record session: {}", util::error_text(written.error()));
}

// Analysis at the end of the build, when the caller or a setting asks for
// it; a nested session leaves it to the session that started it.
void analyse_run(Completion& end) {
  const SessionContext& context = end.context;
  end.budgets = config::get_bool(context.settings, config::Key::CiEnforceOnBuild) &&
                resolve::is_build_family(context.invocation.family) && end.cargo_succeeded;
  if (!end.recorded || context.wrapper.events_in_parent || !analysis_asked(context, end.budgets)) return;
  auto analysed = analyze_at_end(context);
  if (!analysed) {
    end.error = std::move(analysed.error());
    // Budgets that cannot be judged must not pass for met ones.
    if (end.budgets) apply_budget_check(compare::enforce_failure_text(*end.error), end.outcome);
    return;
  }
  end.outcome.report = std::move(*analysed);
  end.shown = *end.outcome.report;
}

// `ci.enforce-on-build`: the budgets judged on the report, their record
// added to the report file.
void check_budgets(Completion& end) {
  if (!end.shown || !end.budgets) return;
  const SessionContext& context = end.context;
  auto check = compare::enforce_budgets_after_build(context.engine.workspace_root, context.settings, *end.shown);
  add_budget_record(*end.shown, check.record);
  apply_budget_check(std::move(check), end.outcome);
}

void write_report(Completion& end) {
  if (!end.shown) return;
  if (auto report_error = write_report_file(end.context, *end.shown)) end.error = std::move(*report_error);
}

// Every failure after the build is a warning; a strict measurement turns a
// successful build's code into 2 as well.
void warn_on_error(Completion& end) {
  if (!end.error) return;
  ui::print_status(StatusLevel::Warn, *end.error);
  if (end.strict && end.cargo_succeeded && !end.outcome.exit_override) end.outcome.exit_override = 2;
}

// Only a session whose id ends in 0 prunes the stored runs, so that few
// builds pay for it.
void prune_old_runs(Completion& end) {
  const SessionContext& context = end.context;
  if (!context.session_id.ends_with('0')) return;
  auto keep_runs = config::get_int(context.settings, config::Key::MeasurementKeepRuns);
  auto keep_events = config::get_int(context.settings, config::Key::MeasurementKeepRawEvents);
  store::prune_runs(context.store, static_cast<std::uint64_t>(std::max<std::int64_t>(keep_runs, 1)),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(keep_events, 1)));
}

// Before the collection: the collection started now sees this command's
// Cargo run ended.
void unregister_run(Completion&) { space::unregister_cargo_run(); }

void collect_space(Completion& end) {
  const auto& cache = end.context.layout.cache();
  if (!cache) return;
  auto gc = space::start_background_gc_if_due(end.context.settings, *cache, resolve::current_exe_path().path);
  if (!gc && end.run.renders)
    ui::print_status(StatusLevel::Note,
                     fmt::format("Zelkorin could not check the space its cache uses: {}", gc.error()));
}

}  // namespace

SessionOutcome complete_session(SessionContext& context, CargoRunResult& run) {
  Completion end = begin_completion(context, run);
  if (!context.store_writable) return unrecorded(end);
  end.rules = util::path_redaction_rules(context.engine.workspace_root, false, context.layout, context.request.env);
  take_sccache_snapshot(end);
  gather_notes(end);
  store_cargo_messages(end);
  write_record(end);
  analyse_run(end);
  check_budgets(end);
  write_report(end);
  warn_on_error(end);
  prune_old_runs(end);
  unregister_run(end);
  collect_space(end);
  end.outcome.store = context.store;
  return std::move(end.outcome);
}

}  // namespace session
