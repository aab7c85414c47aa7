// `zelko ci evaluate`: a run or benchmark judged against the workspace's
// budget policy, with an exit status a CI job can test (3 fail, 4
// incomparable when the policy says so).

#include "analyze/analyze.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "compare/baseline.hpp"
#include "compare/budget_evaluation.hpp"
#include "compare/budget_policy.hpp"
#include "render/budget_text.hpp"
#include "render/text_table.hpp"
#include "ui/ui.hpp"
#include "util/paths.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTextJson[] = {"text", "json"};
constexpr std::string_view kUsage =
    "usage: zelko ci evaluate [--run REF | --benchmark ID] [--baseline NAME] [--budgets FILE]";

// `--budgets FILE`, as a path typed on the command line: relative to the
// current directory, and named in messages as typed.
util::Result<compare::BudgetPolicy> policy_from_file(const CommandContext& context, const std::string& file) {
  fs::path path = context.cwd / fs::path(file);
  return compare::read_budget_policy(path, util::os_to_string_lossy(path), file);
}

}  // namespace

HandlerResult ci_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  auto budgets = take_option_value(args, "--budgets");
  if (!budgets) return util::fail(budgets.error());
  auto baseline_name = take_option_value(args, "--baseline");
  if (!baseline_name) return util::fail(baseline_name.error());
  auto selection = parse_run_or_benchmark(args);
  if (!selection) return util::fail(selection.error());
  if (take_positional(args) != "evaluate") return util::fail(std::string(kUsage));
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());

  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  auto root = require_workspace(*context);
  if (!root) return util::fail(root.error());
  auto policy =
      *budgets ? policy_from_file(*context, **budgets) : compare::load_budget_policy(*root, context->settings);
  if (!policy) return util::fail(policy.error());
  std::string name = baseline_name->value_or(config::get_text(context->settings, config::Key::CiBaseline));
  auto candidate = selected_record(*context, *selection);
  if (!candidate) return util::fail(candidate.error());
  auto baseline = compare::load_baseline(*root, name);
  if (!baseline && policy->needs_baseline()) return util::fail(baseline.error());

  auto shown = analyze::redact_record_paths(*candidate, *root, context->settings, layout, context->env);
  auto result = compare::evaluate_budgets(*policy, baseline ? &*baseline : nullptr, shown);
  // Printed whatever the result: a CI log shows why the job failed.
  if (*format == "json") {
    print_json(*context, result);
  } else {
    auto shown = analyze::redact_record_paths(result, *root, context->settings, layout, context->env);
    render::TerminalFit fit(stdout_table_width());
    ui::write_locked(ui::StdStream::Out, render::budget_result_text(shown));
  }
  return compare::budget_result_fails(result, *policy).value_or(0);
}

}  // namespace cli
