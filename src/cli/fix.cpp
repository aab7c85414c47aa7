// `zelko fix`: previews of a run's remediations, and the apply and rollback
// of a stored one.

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "remedy/remedy.hpp"
#include "render/remediation_text.hpp"
#include "store/run_report.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace cli {
namespace {

namespace json = boost::json;

// Formats accepted by --dry-run's format option.
constexpr std::string_view kTextJson[] = {"text", "json"};

// Returned as the error whenever none of --apply, --rollback or --dry-run is given.
constexpr std::string_view kUsage =
    "usage: zelko fix --dry-run [REC_ID] | --apply REMEDIATION_ID | --rollback REMEDIATION_ID   (for `cargo fix`, "
    "use `cargo fix` or `zelko upstream fix`)";

// A record without a rollback member, or without its command, gives an empty string, and the apply
// message then ends after "undo with:".
std::string rollback_command(const json::value& record) {
  const auto* rollback = util::json_member(record, "rollback");
  return rollback ? util::json_str_field(*rollback, "command") : std::string();
}

HandlerResult apply(const CommandContext& context, CommandArgs args, const std::string& id) {
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  auto outcome = remedy::apply_remediation(context.store, id, context.cwd, context.layout.config_file(), context.env);
  if (!outcome) return util::fail(outcome.error());
  ui::print_status_stdout(
      StatusLevel::Ok, fmt::format("Applied {} to {}; undo with: {}", id, util::json_str_field(outcome->record, "file"),
                                   rollback_command(outcome->record)));
  // Warnings go through print_status, not the stdout variant, so they are printed after the OK
  // line.
  for (const auto& warning : outcome->warnings) ui::print_status(StatusLevel::Warn, warning);
  return 0;
}

HandlerResult rollback(const CommandContext& context, CommandArgs args, const std::string& id) {
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  auto record = remedy::rollback_remediation(context.store, id);
  if (!record) return util::fail(record.error());
  ui::print_status_stdout(StatusLevel::Ok,
                          fmt::format("Rolled back {} ({} restored)", id, util::json_str_field(*record, "file")));
  return 0;
}

HandlerResult dry_run(const CommandContext& context, CommandArgs args) {
  // Options are taken before the positional recommendation id, so flags may appear on either side
  // of it.
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  const bool patch = take_flag(args, "--patch");
  auto run = take_option_value(args, "--run");
  if (!run) return util::fail(run.error());
  auto alternative = take_option_value(args, "--option");
  if (!alternative) return util::fail(alternative.error());
  auto rec_id = take_positional(args);
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  auto root = require_workspace(context);
  if (!root) return util::fail(root.error());
  auto report = load_run_report(context, *run);
  if (!report) return util::fail(report.error());
  auto records = remedy::preview_remediations(*report, *root, rec_id, *alternative);
  if (!records) return util::fail(records.error());
  // The preview is stored before anything is printed, so a storage failure prints no plan.
  if (auto stored = remedy::store_preview(context.store, *root, *records); !stored) return util::fail(stored.error());

  // JSON output always prints an array, empty when there are no records; text output reports the
  // empty case with the run id.
  if (*format == "json") {
    print_json(context, json::array(records->begin(), records->end()));
  } else if (records->empty()) {
    ui::write_locked(ui::StdStream::Out,
                     fmt::format("No recommendations in run {}; nothing to remediate.\n", store::run_of(*report).id));
  } else {
    ui::write_locked(ui::StdStream::Out, render::remediation_plan_text(*records, patch));
  }
  return 0;
}

}  // namespace

// --apply is checked before --rollback, so `--apply A --rollback B` takes the apply path and then
// fails, because --rollback B is still left over as extra arguments.
HandlerResult fix_command(const Frontend& frontend, const Args& raw) {
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  auto args = split_command_args(raw);
  auto apply_id = take_option_value(args, "--apply");
  if (!apply_id) return util::fail(apply_id.error());
  if (*apply_id) return apply(*context, std::move(args), **apply_id);
  auto rollback_id = take_option_value(args, "--rollback");
  if (!rollback_id) return util::fail(rollback_id.error());
  if (*rollback_id) return rollback(*context, std::move(args), **rollback_id);
  // Without --dry-run, the usage text is the error.
  if (!take_flag(args, "--dry-run")) return util::fail(std::string(kUsage));
  return dry_run(*context, std::move(args));
}

}  // namespace cli
