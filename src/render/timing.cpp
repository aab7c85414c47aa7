// The Timing and Rebuild reasons sections, and the rows they share with the
// HTML page.

#include <algorithm>

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/report_rows.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"

namespace render {
namespace {

constexpr std::size_t kSlowestUnits = 15;
constexpr std::size_t kRebuildRows = 20;

constexpr std::string_view kCriticalPathHeaders[] = {"ON CRITICAL PATH", "KIND", "DURATION", "STATE", "EDGE"};
constexpr std::string_view kUnitHeaders[] = {"UNIT", "KIND", "MODE", "DURATION", "CRITICAL", "ROLE", "CACHE"};
constexpr std::string_view kReasonHeaders[] = {"REASON", "UNITS", "TIME"};
constexpr std::string_view kRebuildHeaders[] = {"UNIT", "KIND", "REASON", "COST", "CONFIDENCE", "DETAIL"};

// Without a query a section shows its own default number of records; a
// query has already cut the list, so only its --limit counts.
std::size_t shown_count(const SectionView& view, std::size_t available, std::size_t default_count) {
  std::size_t count = available;
  if (view.limit)
    count = static_cast<std::size_t>(std::min<std::uint64_t>(*view.limit, available));
  else if (!view.queried)
    count = std::min(default_count, available);
  return count;
}

void one_line(std::string& out, std::string_view text) {
  out += "  ";
  out += text;
  out += '\n';
}

}  // namespace

TableRow timing_unit_row(const store::StoredUnit& unit) {
  return {package_label(unit.package, unit.version),
          unit.kind,
          unit.mode,
          format_duration_ns(unit.duration_ns),
          unit.on_critical_path ? "yes" : "no",
          unit.role,
          unit.artifact_cache.value_or(unit.cacheability)};
}

TableRow timing_unit_row(const boost::json::value& unit) { return timing_unit_row(store::parse_unit(unit)); }

TableRow linking_unit_row(const store::LinkingUnit& unit) {
  return {unit.package, unit.kind, format_duration_ns(unit.duration_ns), unit.linker, format_bytes(unit.output_bytes)};
}

TableRow linking_unit_row(const boost::json::value& unit) { return linking_unit_row(store::parse_linking_unit(unit)); }

TableRow critical_path_row(const store::CriticalPathStep& step) {
  return {step.package, step.kind, format_duration_ns(step.duration_ns), step.freshness, step.edge_confidence};
}

TableRow critical_path_row(const boost::json::value& entry) {
  return critical_path_row(store::parse_critical_path_step(entry));
}

TableRow reason_total_row(std::string_view reason, const boost::json::value& totals) {
  return {std::string(reason), value_text(member(totals, "units")), format_duration_ns(member(totals, "time_ns"))};
}

TableRow rebuild_row(const store::RebuildRow& unit) {
  return {package_label(unit.package.value_or(""), unit.version.value_or("")),
          unit.kind.value_or(""),
          unit.reason.value_or(""),
          format_duration_ns(unit.cost_ns),
          unit.confidence.value_or(""),
          unit.detail.value_or("")};
}

std::vector<store::StoredUnit> collect_timed_units(const boost::json::value& document) {
  auto units = store::units_of(document);
  std::erase_if(units, [](const store::StoredUnit& unit) { return !unit.duration_ns; });
  return units;
}

void sort_units_critical_first(std::vector<store::StoredUnit>& units) {
  std::stable_sort(units.begin(), units.end(), [](const store::StoredUnit& a, const store::StoredUnit& b) {
    if (a.on_critical_path != b.on_critical_path) return a.on_critical_path;
    if (a.duration_ns.has_value() != b.duration_ns.has_value()) return a.duration_ns.has_value();
    return a.duration_ns.value_or(0) > b.duration_ns.value_or(0);
  });
}

void timing_section_text(const boost::json::value& document, std::string& out, const SectionView& view) {
  out += "Timing\n";
  auto units = collect_timed_units(document);
  if (units.empty()) {
    one_line(out, units_unavailable_or(document, view.filtered ? "No unit the filter matches was compiled in this run."
                                                               : "Nothing was compiled in this run."));
    return;
  }
  const auto metrics = store::metrics_of(document);
  const auto model = store::critical_path_model_of(document);
  out += fmt::format("  critical path: {}  [{}]\n", format_duration_ns(metrics.critical_path_ns), model.completeness);
  for (const auto& reason : model.partial_reasons) out += fmt::format("    partial: {}\n", value_text(reason));

  std::vector<TableRow> rows;
  for (const auto& step : store::critical_path_of(document)) rows.push_back(critical_path_row(step));
  text_table(out, kCriticalPathHeaders, rows);

  if (!view.queried) sort_units_critical_first(units);
  const std::size_t shown = shown_count(view, units.size(), kSlowestUnits);
  out += fmt::format("  {} ({} of {}):\n", view.queried ? "units" : "slowest units", shown, units.size());
  rows.clear();
  rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(timing_unit_row(units[i]));
  text_table(out, kUnitHeaders, rows);

  out += fmt::format("  peak concurrent compilers: {}   cpu time: {}   peak rss: {}\n",
                     value_text(metrics.max_concurrent_compilers), format_duration_ns(metrics.cpu_time_ns),
                     format_bytes(metrics.peak_rss_bytes));
}

void rebuilds_section_text(const boost::json::value& document, std::string& out, const SectionView& view) {
  out += "Rebuild reasons\n";
  const auto units = store::rebuilds_of(document).units;
  if (units.empty()) {
    one_line(out, units_unavailable_or(document, "Nothing was rebuilt."));
    return;
  }
  // The totals and counts are shown as the file holds them, a damaged one as
  // it stands.
  std::vector<TableRow> rows;
  if (const auto* by_reason = member(document, "rebuilds.summary.by_reason").if_object())
    for (const auto& [reason, totals] : *by_reason) rows.push_back(reason_total_row(reason, totals));
  text_table(out, kReasonHeaders, rows);
  const auto& summary = member(document, "rebuilds.summary");
  out +=
      fmt::format("  previously known units rebuilt: {} of {} in the index (ratio {})\n",
                  value_text(member(summary, "previously_known")), value_text(member(summary, "known_units_in_index")),
                  value_text(member(summary, "invalidated_ratio")));

  const std::size_t limit = shown_count(view, units.size(), kRebuildRows);
  rows.clear();
  for (const auto& unit : units) {
    if (rows.size() >= limit) break;
    if (!view.queried && unit.reason == "new") continue;
    rows.push_back(rebuild_row(unit));
  }
  if (rows.empty()) {
    one_line(out, "All compiled units were seen for the first time; there is nothing to compare against yet.");
    return;
  }
  text_table(out, kRebuildHeaders, rows);
}

}  // namespace render
