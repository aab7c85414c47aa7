// `zelko analyze`: the analysed report of one recorded run, whole or one
// section of it, with the section's records filtered, sorted and cut.

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "analyze/analyze.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "query.hpp"
#include "render/render.hpp"
#include "render/text_table.hpp"
#include "render/worktrees_text.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "waste/worktrees.hpp"

namespace cli {
namespace {

namespace json = boost::json;

// The names accepted as SECTION, listed in this order in the error for an unknown one; "worktrees"
// is handled apart from them.
constexpr std::array<std::string_view, 9> kSections = {
    "timing", "rebuilds", "duplication", "scripts", "proc-macros", "codegen", "cache", "storage", "recommendations"};

constexpr std::string_view kTextJson[] = {"text", "json"};

// A missing dotted path gives null, so the JSON output still has the key.
json::value member_or_null(const json::value& report, std::string_view dotted) {
  const auto* value = util::json_path(report, dotted);
  return value ? *value : json::value(nullptr);
}

// What `analyze SECTION --format json` prints of the report.
json::value section_value(const json::value& report, std::string_view section) {
  // "timing" gathers five top-level members into one object, "codegen" adds the incremental
  // policy, three names read report members of other names, and any other section reads its own
  // name.
  if (section == "timing") {
    json::object timing;
    for (const char* name : {"metrics", "critical_path", "critical_path_model", "units", "edges"})
      timing[name] = member_or_null(report, name);
    return timing;
  }
  if (section == "codegen")
    return json::object{{"codegen", member_or_null(report, "codegen")},
                        {"incremental", member_or_null(report, "policy.incremental")}};
  if (section == "scripts") return member_or_null(report, "build_scripts");
  if (section == "proc-macros") return member_or_null(report, "proc_macros");
  if (section == "storage") return member_or_null(report, "artifacts");
  return member_or_null(report, section);
}

// Another workspace's newest session is analysed with that workspace's own
// settings, so that only its own retention prunes its store.
util::Result<void> analyse_newest_session(const util::Layout& layout, const util::Environment& env,
                                          const store::WorkspaceStore& store, std::string_view session) {
  // The other workspace's settings are loaded from its own root, with the same user configuration
  // file.
  auto settings = config::load_effective_settings(*store.root, layout.config_file(), env);
  if (!settings) return util::fail(config_error(settings.error().message));
  auto report = analyze::load_or_analyze_run(layout, env, store, session, *settings);
  if (!report) return tl::unexpected(report.error());
  return {};
}

HandlerResult worktrees_command(const CommandContext& context, std::string_view format) {
  // The current workspace's newest run is analysed first; the callback then analyses any other
  // workspace's newest session as `worktrees_analysis` asks.
  if (auto latest = ensure_latest_run_analyzed(context); !latest) return tl::unexpected(latest.error());
  auto record = waste::worktrees_analysis(context.layout, context.store,
                                          [&](const store::WorkspaceStore& other, std::string_view session) {
                                            return analyse_newest_session(context.layout, context.env, other, session);
                                          });
  if (!record) return util::fail(record.error());
  // JSON output prints the record as it is; only the text output has its paths redacted.
  if (format == "json") {
    print_json(context, *record);
    return 0;
  }
  auto shown = analyze::redact_record_paths(std::move(*record), context.store.root, context.settings, context.layout,
                                            context.env);
  render::TerminalFit fit(stdout_table_width());
  ui::write_locked(ui::StdStream::Out, render::worktrees_section_text(shown));
  return 0;
}

}  // namespace

// Options are taken in a fixed order, then the one positional section, and any leftover argument
// is an error; all of this happens before the command context is built.
HandlerResult analyze_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  auto run = take_option_value(args, "--run");
  if (!run) return util::fail(run.error());
  auto filters = take_repeated_option(args, "--filter");
  if (!filters) return util::fail(filters.error());
  auto sort = take_option_value(args, "--sort");
  if (!sort) return util::fail(sort.error());
  auto limit = parse_limit_option(args);
  if (!limit) return util::fail(limit.error());
  auto query = query::parse_section_query(*filters, *sort, *limit);
  if (!query) return util::fail(query.error());
  auto section = take_positional(args);
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  // Any of --filter, --sort or --limit makes a query, which needs one section other than
  // worktrees.
  const bool query_given = !filters->empty() || *sort || *limit;
  if (query_given && (!section || *section == "worktrees"))
    return util::fail(
        "--filter, --sort and --limit apply to the records of one section: `zelko analyze <section> ...`");

  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  if (section == "worktrees") return worktrees_command(*context, *format);
  if (section && std::find(kSections.begin(), kSections.end(), *section) == kSections.end())
    return util::fail(
        fmt::format("unknown analysis section `{}` (available: {}, worktrees)", *section, fmt::join(kSections, ", ")));

  // The report is read once and dropped at the end: its memory all at once.
  json::monotonic_resource report_memory;
  // The report's allocations come from `report_memory` and are freed together when the command
  // returns.
  auto report = load_run_report(*context, *run, &report_memory);
  if (!report) return util::fail(report.error());
  query::QueryCounts counts;
  // The query runs only for a section; otherwise the counts stay at zero and the notice below is
  // never printed.
  if (section && query_given) {
    auto applied = query::apply_section_query(*query, *report, *section);
    if (!applied) return util::fail(applied.error());
    counts = *applied;
  }
  // When a text query matches none of a section's records, a one-line notice replaces the section.
  if (*format == "text" && counts.before > 0 && counts.matched == 0) {
    ui::write_locked(ui::StdStream::Out,
                     fmt::format("{}\n  None of the {} records matches {}.\n", render::section_title(*section),
                                 counts.before, query::join_field_names(*query)));
    return 0;
  }
  if (*format == "json") {
    print_json(*context, section ? section_value(*report, *section) : std::move(*report));
    return 0;
  }
  // The renderer is handed an array holding the single requested section; without a section all
  // report sections are rendered instead.
  const std::string_view one_section[] = {section ? std::string_view(*section) : std::string_view()};
  render::SectionView view{*limit, query_given, !filters->empty()};
  render::TerminalFit fit(stdout_table_width());
  std::string text = section ? render::analysis_report_text(*report, one_section, view)
                             : render::analysis_report_text(*report, render::kReportSections, view);
  ui::write_locked(ui::StdStream::Out, text);
  return 0;
}

}  // namespace cli
