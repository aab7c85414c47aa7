// `zelko runs`, `zelko log`, `zelko warnings` and `zelko errors`: what earlier
// sessions of this workspace recorded, read back.

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "analyze/analyze.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "render/html_report.hpp"
#include "render/render.hpp"
#include "render/text_table.hpp"
#include "store/store.hpp"
#include "ui/stored_output.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultRunsLimit = 20;

std::string observed(const store::SessionRecord& record) {
  if (!record.instrumented) return "session";
  return record.events_in_parent ? "parent" : "rustc";
}

std::string command_text(const store::SessionRecord& record) {
  std::string out;
  if (!record.command || !record.command->argv_redacted) return out;
  for (const auto& arg : *record.command->argv_redacted) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

std::string runs_line(std::string_view run, std::string_view started, std::string_view family, std::string_view state,
                      std::string_view wall, std::string_view observed, std::string_view command) {
  return fmt::format("{:<26}  {:<24}  {:<11}  {:<9}  {:>9}  {:<8}  {}\n", run, started, family, state, wall, observed,
                     command);
}

constexpr std::string_view kTextJson[] = {"text", "json"};
constexpr std::string_view kReportFormats[] = {"text", "json", "html"};

}  // namespace

HandlerResult runs_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  auto limit = parse_limit_option(args);
  if (!limit) return util::fail(limit.error());
  if (auto rest = reject_extra_args(args); !rest) return util::fail(rest.error());
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());

  auto ids = store::list_session_ids(context->store);
  std::uint64_t looked = 0;
  std::vector<boost::json::value> records;
  for (auto it = ids.rbegin(); it != ids.rend() && looked < limit->value_or(kDefaultRunsLimit); ++it, ++looked)
    if (auto record = util::read_json_file(store::session_record_path(context->store, *it)))
      records.push_back(std::move(*record));

  if (*format == "json") {
    print_json(*context, boost::json::array(records.begin(), records.end()));
    return 0;
  }
  if (records.empty()) {
    ui::write_locked(ui::StdStream::Out,
                     "No recorded runs for this workspace. Run a build through `zelko` or Zelkorin's `cargo` first.\n");
    return 0;
  }
  std::string text = runs_line("RUN", "STARTED", "FAMILY", "STATE", "WALL", "OBSERVED", "COMMAND");
  for (const auto& stored : records) {
    auto record = store::parse_session_record(stored);
    std::string family = record.command ? record.command->family.value_or("") : "";
    text += runs_line(record.id, record.started_at.value_or(""), family, record.state.value_or(""),
                      util::format_duration_ns(record.duration_ns.value_or(0)), observed(record), command_text(record));
  }
  ui::write_locked(ui::StdStream::Out, text);
  return 0;
}

HandlerResult report_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kReportFormats);
  if (!format) return util::fail(format.error());
  auto run = take_option_value(args, "--run");
  if (!run) return util::fail(run.error());
  auto output = take_option_value(args, "-o");
  if (!output) return util::fail(output.error());
  if (!*output) {
    output = take_option_value(args, "--output");
    if (!output) return util::fail(output.error());
  }
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());

  // The report is read once and dropped at the end: its memory all at once.
  boost::json::monotonic_resource report_memory;
  auto report = load_run_report(*context, *run, &report_memory);
  if (!report) return util::fail(report.error());
  std::string text;
  if (*format == "text") {
    // The text is for the person at the terminal: the report as loaded, its
    // tables fitting the terminal only when the text goes to it.
    render::TerminalFit fit(*output ? std::optional<std::size_t>() : stdout_table_width());
    text = render::analysis_report_text(*report, render::kReportSections, {});
  } else {
    // A page or a document may travel: its paths as placeholders.
    auto shown = analyze::redact_record_paths(std::move(*report), context->store.root, context->settings,
                                              context->layout, context->env);
    text = *format == "html" ? render::analysis_report_html(shown) : util::json_pretty(shown) + "\n";
  }
  if (!*output) {
    ui::write_locked(ui::StdStream::Out, text);
    return 0;
  }
  fs::path target = context->cwd / fs::path(**output);
  if (auto written = util::write_file_atomic(target, text, true); !written)
    return util::fail(fmt::format("could not write {}: {}", **output, util::error_text(written.error())));
  ui::print_status(StatusLevel::Ok, fmt::format("Wrote {}", **output));
  return 0;
}

HandlerResult build_output_command(const Frontend& frontend, const Args& raw, std::optional<std::string_view> level) {
  auto args = split_command_args(raw);
  auto run = take_option_value(args, "--run");
  if (!run) return util::fail(run.error());
  auto crate = take_option_value(args, "--crate");
  if (!crate) return util::fail(crate.error());
  std::optional<std::string> lint;
  bool raw_log = false;
  if (level == "warning") {
    auto taken = take_option_value(args, "--lint");
    if (!taken) return util::fail(taken.error());
    lint = *taken;
  } else if (!level) {
    raw_log = take_flag(args, "--raw");
  }
  if (auto rest = reject_extra_args(args); !rest) return util::fail(rest.error());
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());

  auto id = store::resolve_run_reference(context->store, run->value_or("latest"), true);
  if (!id) return util::fail(id.error());
  auto record = store::load_session_record(context->store, *id);
  if (!record) return util::fail(fmt::format("run {} has no record", *id));
  if (!record->events_dir) return util::fail("this run has no stored output");
  auto stored = ui::stored_output_path(*record->events_dir);
  if (!stored) return util::fail(stored.error());

  if (!level) {
    ui::replay_stored_log(*stored, raw_log);
    return 0;
  }
  if (ui::replay_stored_diagnostics(*stored, *level, *crate, lint, context->env) == 0)
    ui::write_locked(ui::StdStream::Out,
                     fmt::format("No {}s in run {}{}.\n", *level, *id, *crate || lint ? " matching the filter" : ""));
  return 0;
}

}  // namespace cli
