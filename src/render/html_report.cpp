#include "render/html_report.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "render/html.hpp"
#include "render/members.hpp"
#include "render/render.hpp"
#include "render/report_rows.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"

namespace render {
namespace {

using Rows = std::vector<TableRow>;

// A run id, a path or a package name is one long word: it breaks anywhere
// rather than running off the page. Below a desktop's width a table's
// columns may shrink below their longest word too, so that every column
// stays in view (the two rules before the dark scheme's); wider, words stay
// whole, as breaking them would let a long column squeeze the short ones.
constexpr std::string_view kStyle =
    "body{font:16px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:72rem;padding:0 1rem;color:#1a1a1a;"
    "background:#fff}"
    "h1,h2{line-height:1.2}"
    "table{border-collapse:collapse;width:100%;margin:1rem 0 2rem}"
    "caption{text-align:left;font-weight:600;padding:.25rem 0}"
    "th,td{border:1px solid #767676;padding:.3rem .6rem;text-align:left;vertical-align:top}"
    "thead th{background:#e8e8e8}"
    "tbody th{font-weight:600}"
    "pre{white-space:pre-wrap;background:#f3f3f3;padding:1rem;border:1px solid #767676}"
    "h1,h2,caption,pre{overflow-wrap:anywhere}"
    "@media (max-width:60rem){th,td{overflow-wrap:anywhere}}"
    "@media (prefers-color-scheme:dark){body{background:#121212;color:#f0f0f0}thead th,pre{background:#2a2a2a}"
    "th,td,pre{border-color:#9a9a9a}}";

// The sections the page shows as their report text, each under its title.
constexpr std::array<std::string_view, 6> kTextSections = {"duplication", "scripts", "proc-macros",
                                                           "codegen",     "cache",   "storage"};

// The elements of an array member, in order; nothing when it is no array.
std::vector<const boost::json::value*> elements_of(const boost::json::value& list) {
  std::vector<const boost::json::value*> out;
  if (const auto* array = list.if_array()) {
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(&element);
  }
  return out;
}

void pre_block(std::string& out, std::string_view title, std::string_view text) {
  out += "<h2>";
  out += title;
  out += "</h2><pre>";
  append_html_escaped(out, text);
  out += "</pre>\n";
}

void critical_path_table(std::string& out, const boost::json::value& report) {
  static constexpr std::string_view kHeaders[] = {"Unit", "Kind", "Duration", "State", "Edge confidence"};
  Rows rows;
  for (const auto& step : store::critical_path_of(report)) rows.push_back(critical_path_row(step));
  const auto unavailable = store::notes_of(report).find("units");
  std::string empty = unavailable ? "Unavailable: " + *unavailable : "Nothing was compiled.";
  std::string caption = "Critical path (" + format_duration_ns(store::metrics_of(report).critical_path_ns) +
                        ", model: " + store::critical_path_model_of(report).completeness + ")";
  html_table(out, caption, kHeaders, rows, empty);
}

void units_table(std::string& out, const boost::json::value& report) {
  static constexpr std::string_view kHeaders[] = {
      "Unit", "Kind", "Mode", "Duration", "On critical path", "Role", "Features", "Cache disposition"};
  auto units = collect_timed_units(report);
  sort_units_critical_first(units);
  Rows rows;
  rows.reserve(units.size());
  for (const auto& unit : units)
    rows.push_back({package_label(unit.package, unit.version), unit.kind, unit.mode,
                    format_duration_ns(unit.duration_ns), unit.on_critical_path ? "yes" : "no", unit.role,
                    join_values(unit.features), unit.cacheability});
  html_table(out, "Units, critical-path impact first", kHeaders, rows, "No unit timings.");
}

void rebuild_table(std::string& out, const boost::json::value& report) {
  static constexpr std::string_view kHeaders[] = {"Unit", "Reason", "Cost", "Confidence", "Detail", "Evidence"};
  Rows rows;
  const auto units = store::rebuilds_of(report).units;
  // The evidence shows each element as the file holds it; the rows keep the
  // file's positions.
  const auto stored = elements_of(member(report, "rebuilds.units"));
  for (std::size_t i = 0; i < units.size() && i < stored.size(); ++i) {
    const auto& u = units[i];
    rows.push_back({package_label(u.package.value_or(""), u.version.value_or("")), u.reason.value_or(""),
                    format_duration_ns(u.cost_ns), u.confidence.value_or(""), u.detail.value_or(""),
                    join_values(member(*stored[i], "evidence"))});
  }
  html_table(out, "Why each unit was compiled", kHeaders, rows, "Nothing was rebuilt.");
}

// "measured: 1m23.0s", "modeled: 1.5 KiB", the kind alone, or unknown when
// the recommendation does not say how its gain was found.
std::string expected_gain(const store::RecommendationImpact& impact) {
  if (!impact.kind || *impact.kind == "unknown") return "unknown (not measured)";
  if (impact.avoidable_time_ns) return *impact.kind + ": " + format_duration_ns(impact.avoidable_time_ns);
  if (impact.reclaimable_bytes) return *impact.kind + ": " + format_bytes(impact.reclaimable_bytes);
  return *impact.kind;
}

void recommendations_table(std::string& out, const boost::json::value& report) {
  static constexpr std::string_view kHeaders[] = {"Recommendation", "Category", "Expected gain", "Confidence", "Risk",
                                                  "Effort",         "Evidence", "Verification",  "Remediation"};
  Rows rows;
  for (const auto& r : store::recommendations_of(report))
    rows.push_back({r.title, r.category, expected_gain(r.impact), r.confidence, r.risk, r.effort,
                    join_values(r.evidence), std::string(text_of(r.verification)),
                    std::string(text_of(r.remediation))});
  html_table(out, "Ranked recommendations", kHeaders, rows, "None: the recorded evidence supports no recommendation.");
}

}  // namespace

std::string analysis_report_html(const boost::json::value& report) {
  std::string out;
  out.reserve(64 * 1024);
  const std::string id = store::run_of(report).id;
  out +=
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Zelkorin run ";
  append_html_escaped(out, id);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style></head><body><main>\n<h1>Zelkorin run ";
  append_html_escaped(out, id);
  out += "</h1>\n";

  std::string summary;
  run_summary_text(report, summary);
  pre_block(out, "Summary", summary);

  out += "<h2>Timing</h2>\n";
  critical_path_table(out, report);
  units_table(out, report);
  out += "<h2>Rebuild reasons</h2>\n";
  rebuild_table(out, report);

  for (const auto& key : kTextSections) {
    pre_block(out, section_title(key), analysis_report_text(report, std::span(&key, 1), SectionView{}));
  }

  out += "<h2>Recommendations</h2>\n";
  recommendations_table(out, report);
  out += "</main></body></html>\n";
  return out;
}

}  // namespace render
