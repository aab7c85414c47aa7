// The Timing and Rebuild reasons sections, and the rows they share with the
// HTML page.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/report_rows.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"
#include "util/json_fields.hpp"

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

TableRow timing_unit_row(const boost::json::value& unit) {
  static constexpr std::array<std::string_view, 9> kNames = {"package", "version",        "kind",
                                                             "mode",    "duration_ns",    "on_critical_path",
                                                             "role",    "artifact_cache", "cacheability"};
  const auto [package, version, kind, mode, duration, critical, role, cache, cacheability] =
      members_named(unit, kNames);
  return {package_label(text_of(*package), text_of(*version)),
          std::string(text_of(*kind)),
          std::string(text_of(*mode)),
          format_duration_ns(*duration),
          util::is_true(critical) ? "yes" : "no",
          std::string(text_of(*role)),
          std::string(cache->is_string() ? text_of(*cache) : text_of(*cacheability))};
}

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

std::vector<const boost::json::value*> collect_timed_units(const boost::json::value& document) {
  std::vector<const boost::json::value*> timed;
  if (const auto* units = member(document, "units").if_array())
    for (const auto& unit : *units)
      if (is_unsigned(member(unit, "duration_ns"))) timed.push_back(&unit);
  return timed;
}

void sort_units_critical_first(std::vector<const boost::json::value*>& units) {
  // Each unit's key is read once: a sort compares every unit many times, and
  // finding a member is a search of its record.
  struct Keyed {
    bool critical;
    bool timed;
    std::uint64_t duration;
    const boost::json::value* unit;
  };
  static constexpr std::array<std::string_view, 2> kKeys = {"on_critical_path", "duration_ns"};
  std::vector<Keyed> keyed;
  keyed.reserve(units.size());
  for (const auto* unit : units) {
    const auto [on_path, duration_ns] = members_named(*unit, kKeys);
    const auto duration = unsigned_value(*duration_ns);
    keyed.push_back({util::is_true(on_path), duration.has_value(), duration.value_or(0), unit});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.critical != b.critical) return a.critical;
    if (a.timed != b.timed) return a.timed;
    return a.duration > b.duration;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) units[i] = keyed[i].unit;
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
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(timing_unit_row(*units[i]));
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
