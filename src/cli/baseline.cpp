// `zelko baseline set NAME | list | show NAME`: a successful run or benchmark
// promoted to a named baseline in the workspace, meant to be committed.

#include <fmt/format.h>

#include "analyze/analyze.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "compare/baseline.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// The checks run from cheap to costly: name, leftover words, name validity, then loading the
// selected record. Only a record whose "succeeded" is the boolean true, and which is an object, is
// promoted. Paths are redacted before saving, while the label printed comes from the unredacted
// record.
HandlerResult set_baseline(const CommandContext& context, const fs::path& root, CommandArgs args,
                           const RunSelection& selection) {
  auto name = take_positional(args);
  if (!name) return util::fail("usage: zelko baseline set NAME [--run REF | --benchmark ID]");
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  // A bad name is refused before a run is analysed for nothing.
  if (auto valid = compare::check_baseline_name(*name); !valid) return util::fail(valid.error());
  auto record = selected_record(context, selection);
  if (!record) return util::fail(record.error());
  const auto* succeeded = util::json_member(*record, "succeeded");
  if (!succeeded || !succeeded->is_bool() || !succeeded->get_bool() || !record->is_object())
    return util::fail("refusing to promote a failed run to a baseline");
  auto shown = analyze::redact_record_paths(*record, root, context.settings, context.layout, context.env);
  auto path = compare::save_baseline(root, *name, shown.as_object());
  if (!path) return util::fail(path.error());
  ui::print_status_stdout(StatusLevel::Ok,
                          fmt::format("Baseline `{}` set from {} -> {}", *name, util::json_str_field(*record, "label"),
                                      util::os_to_string_lossy(*path)));
  ui::write_locked(ui::StdStream::Out, "     Commit this file so CI evaluates budgets against the same numbers.\n");
  return 0;
}

// Gives "unavailable" when "metrics" or its "wall_time_ns" is missing or not an unsigned count.
std::string wall_time(const boost::json::value& baseline) {
  const auto* metrics = util::json_member(baseline, "metrics");
  auto ns = metrics ? util::json_u64_field(*metrics, "wall_time_ns") : std::nullopt;
  return ns ? util::format_duration_ns(*ns) : "unavailable";
}

// An empty list still succeeds with 0 and names the directory that was searched.
HandlerResult list_baselines(const fs::path& root, CommandArgs args) {
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  auto names = compare::list_baselines(root);
  if (names.empty()) {
    ui::write_locked(ui::StdStream::Out,
                     fmt::format("No baselines in {}.\n", util::os_to_string_lossy(compare::baselines_dir(root))));
    return 0;
  }
  // Each line goes out as it is read, so those before a damaged file stay.
  for (const auto& name : names) {
    // The first baseline that fails to load ends the listing with that error.
    auto baseline = compare::load_baseline(root, name);
    if (!baseline) return util::fail(baseline.error());
    const auto* scenario = util::json_member(*baseline, "scenario");
    const auto* mark = util::json_member(*baseline, "baseline");
    // Columns: the name padded to 20, the scenario name, the wall time and the promotion time. A
    // missing "scenario" or "baseline" member prints as empty text.
    ui::write_locked(
        ui::StdStream::Out,
        fmt::format("{:<20} {}  wall {}  ({})\n", name,
                    scenario ? util::json_str_field(*scenario, "name") : std::string(), wall_time(*baseline),
                    mark ? util::json_str_field(*mark, "promoted_at") : std::string()));
  }
  return 0;
}

// Unlike print_json, this prints the stored JSON with no further redaction.
HandlerResult show_baseline(const fs::path& root, CommandArgs args) {
  auto name = take_positional(args);
  if (!name) return util::fail("usage: zelko baseline show NAME");
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  auto baseline = compare::load_baseline(root, *name);
  if (!baseline) return util::fail(baseline.error());
  // As stored: its paths were tokenised when it was set.
  ui::write_locked(ui::StdStream::Out, util::json_pretty(*baseline) + "\n");
  return 0;
}

}  // namespace

// The run selection is parsed for every action but used only by set. The context and the workspace
// must resolve before the action is read, so a usage error shows only after both succeed. A
// missing action compares unequal to each name and falls through to the usage message.
HandlerResult baseline_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  auto selection = parse_run_or_benchmark(args);
  if (!selection) return util::fail(selection.error());
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  auto root = require_workspace(*context);
  if (!root) return util::fail(root.error());
  auto action = take_positional(args);
  if (action == "set") return set_baseline(*context, *root, std::move(args), *selection);
  if (action == "list") return list_baselines(*root, std::move(args));
  if (action == "show") return show_baseline(*root, std::move(args));
  return util::fail("usage: zelko baseline set NAME | list | show NAME");
}

}  // namespace cli
