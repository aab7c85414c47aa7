/*
 * Turns the Frontend the main read once into a CommandContext: the current directory, the
 * effective settings loaded for it, and the store of the workspace the engine finds there. The
 * other helpers take that context. They resolve a run reference or a benchmark into an analysed
 * report or comparable record, bring the newest session's analysis up to date, and print JSON with
 * paths redacted. command_context must succeed before any of them can run, since each needs its
 * store and settings.
 */
#include "cli/context.hpp"

#include <fmt/format.h>

#include "analyze/analyze.hpp"
#include "compare/comparable.hpp"
#include "compare/reference.hpp"
#include "engine/engine.hpp"
#include "platform/console.hpp"
#include "resolve/resolve.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/layout.hpp"
#include "util/paths.hpp"

namespace cli {

// On failure the message is `prefix` followed by the system's error text; with the default empty
// prefix it is the system's text alone.
util::Result<std::filesystem::path> current_dir(const Frontend& frontend, std::string_view prefix) {
  if (!frontend.cwd) return util::fail(fmt::format("{}{}", prefix, util::error_text(frontend.cwd.error())));
  return *frontend.cwd;
}

util::Result<CommandContext> command_context(const Frontend& frontend) {
  const util::Layout& layout = frontend.layout;
  auto cwd = current_dir(frontend, "cannot determine the current directory: ");
  if (!cwd) return tl::unexpected(cwd.error());
  auto settings = config::load_effective_settings(*cwd, layout.config_file(), frontend.env);
  // Settings errors get the same "invalid Zelkorin configuration" wording that handlers loading
  // settings themselves use.
  if (!settings) return util::fail(config_error(settings.error().message));
  // The report is local and dropped when this function returns; the engine is opened only for its
  // workspace root.
  ui::EngineReport report;
  // An empty Cargo argument list is scanned, so no command-line toolchain or manifest choice
  // affects which engine is opened.
  auto engine = engine::engine_for_dir(layout, frontend.env, resolve::scan_cargo_args({}), *cwd, *settings, report);
  if (!engine) return tl::unexpected(engine.error());
  // The store is opened even when the workspace root is absent; require_workspace is where
  // commands that need one fail.
  return CommandContext{layout, frontend.env, std::move(*cwd),
                        store::open_workspace_store(layout, engine->workspace_root), std::move(*settings)};
}

std::string config_error(std::string_view text) { return fmt::format("invalid Zelkorin configuration: {}", text); }

util::Result<std::filesystem::path> require_workspace(const CommandContext& context) {
  if (context.store.root) return *context.store.root;
  return util::fail("this command needs a Cargo workspace; no Cargo.toml was found in this directory or its parents");
}

util::Result<boost::json::value> load_run_report(const CommandContext& context,
                                                 const std::optional<std::string>& reference,
                                                 boost::json::storage_ptr storage) {
  // Without a reference, "latest" is used, and the third argument tells the resolver the reference
  // was left out.
  auto id = store::resolve_run_reference(context.store, reference.value_or("latest"), !reference);
  if (!id) return tl::unexpected(id.error());
  return analyze::load_or_analyze_run(context.layout, context.env, context.store, *id, context.settings,
                                      std::move(storage));
}

util::Result<boost::json::value> selected_record(const CommandContext& context, const RunSelection& selection) {
  // When both are set, a benchmark wins over a run; it is resolved as the `benchmark:ID` form that
  // compare accepts.
  if (selection.benchmark)
    return compare::resolve_comparison_ref(context.layout, context.env, context.store, context.settings,
                                           "benchmark:" + *selection.benchmark);
  auto report = load_run_report(context, selection.run);
  if (!report) return tl::unexpected(report.error());
  // A run's analysed report is reduced to the same comparable shape a benchmark summary has.
  return compare::comparable_from_run(*report);
}

util::Result<void> ensure_latest_run_analyzed(const CommandContext& context) {
  auto ids = store::list_session_ids(context.store);
  // No recorded sessions counts as success, not as an error.
  if (ids.empty()) return {};
  // The last listed id is taken as the newest session.
  auto report = analyze::load_or_analyze_run(context.layout, context.env, context.store, ids.back(), context.settings);
  if (!report) return tl::unexpected(report.error());
  return {};
}

void print_json(const CommandContext& context, const boost::json::value& value) {
  auto redacted =
      analyze::redact_record_paths(value, context.store.root, context.settings, context.layout, context.env);
  ui::write_locked(ui::StdStream::Out, util::json_pretty(redacted) + "\n");
}

std::optional<std::size_t> stdout_table_width() {
  // A pipe or file gets no width, so tables use their plain layout; a terminal gets its current
  // width.
  if (!platform::is_terminal(platform::StdStream::Out)) return std::nullopt;
  return ui::terminal_width(platform::StdStream::Out);
}

}  // namespace cli
