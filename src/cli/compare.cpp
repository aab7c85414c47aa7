// `zelko compare BASE CANDIDATE`: two runs, baselines or benchmarks side by
// side, whatever their comparability.

#include "analyze/analyze.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "compare/comparison.hpp"
#include "compare/reference.hpp"
#include "render/comparison_text.hpp"
#include "render/text_table.hpp"
#include "ui/ui.hpp"

namespace cli {
namespace {

constexpr std::string_view kTextJson[] = {"text", "json"};

}  // namespace

HandlerResult compare_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  auto base = take_positional(args);
  auto candidate = take_positional(args);
  // Both positionals are required; anything left after them is rejected on the next line.
  if (!base || !candidate) return util::fail("usage: zelko compare <BASE> <CANDIDATE>");
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());

  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  // The candidate is not looked at when the base cannot be found.
  auto base_record = compare::resolve_comparison_ref(layout, context->env, context->store, context->settings, *base);
  if (!base_record) return util::fail(base_record.error());
  auto candidate_record =
      compare::resolve_comparison_ref(layout, context->env, context->store, context->settings, *candidate);
  if (!candidate_record) return util::fail(candidate_record.error());
  // The comparison is built whatever the two records' comparability; its result, not an error,
  // reports that.
  auto comparison = compare::compare_records(*base_record, *candidate_record);
  if (*format == "json") {
    // print_json redacts paths itself, so the JSON branch needs no redaction here.
    print_json(*context, comparison);
    return 0;
  }
  // Text output is redacted here against the store's root before rendering.
  auto shown = analyze::redact_record_paths(comparison, context->store.root, context->settings, layout, context->env);
  // `fit` lives until the function returns, so its width applies to the write below.
  render::TerminalFit fit(stdout_table_width());
  ui::write_locked(ui::StdStream::Out, render::comparison_text(shown));
  return 0;
}

}  // namespace cli
