#include "recommend/codegen_rules.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "recommend/recommendation.hpp"
#include "recommend/report_fields.hpp"
#include "store/run_report.hpp"
#include "util/numbers.hpp"
#include "util/time.hpp"

namespace recommend {

namespace json = boost::json;

namespace {

constexpr std::uint64_t kTwoSeconds = 2'000'000'000;

// Products of recorded values are taken in 128 bits: a damaged record's huge
// counts must not wrap into a small share that passes a threshold.
using Wide = unsigned __int128;

// part × 100 / whole, rounded down (whole is never 0 here).
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
  const Wide percent = Wide(part) * 100 / whole;
  return percent > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(percent);
}

}  // namespace

bool dev_debuginfo_applies(const store::CodegenGroup& row) {
  const auto* text = row.settings.debuginfo.if_string();
  const std::string_view debuginfo = text ? std::string_view(*text) : std::string_view();
  return row.settings.build_class == "development" && (debuginfo == "full" || debuginfo == "2") &&
         row.dependency_units.value_or(0) > 0;
}

void add_dev_debuginfo(const json::value& report, json::array& out) {
  bool any = false;
  std::uint64_t units = 0;
  std::uint64_t time = 0;
  for (const auto& row : store::codegen_of(report).settings) {
    if (!dev_debuginfo_applies(row)) continue;
    any = true;
    units = util::saturating_add(units, row.dependency_units.value_or(0));
    time = util::saturating_add(time, row.time_ns.value_or(0));
  }
  if (!any) return;
  auto record = new_recommendation({
      .id = "rec:dev-debuginfo:dependencies",
      .rule = "dev_dependency_debuginfo",
      .category = "codegen",
      .title = "Dependencies are compiled with full debug information in the dev profile",
      .evidence = {fmt::format("{} dependency unit(s) were compiled with -C debuginfo=2 ({} of compile time in those "
                               "settings)",
                               units, util::format_duration_ns(time)),
                   "Cargo's build-performance guidance suggests `debug = \"line-tables-only\"` for the workspace and "
                   "`debug = false` for dependencies"},
      .confidence = "medium",
      .risk = "low",
      .effort = "low",
      .impact = unknown_impact("the saving depends on how much of this build is debug-info generation and linking; "
                               "measure it with the experiment below"),
      .verification = "zelko experiment --set 'profile.dev.package.\"*\".debug=false' --set "
                      "profile.dev.debug=\"line-tables-only\" --scenario clean -- build",
      .compatibility = "debugger experience changes: no variable or type information inside dependencies, line "
                       "numbers only in workspace crates; backtraces keep working. Release profiles are untouched",
      .remediation = "review_required",
  });
  set_impacted_scenarios(record, {"clean", "small-edit"});
  record["tradeoff"] = json::object{
      {"build_and_storage", "less debug data to generate, link and store"},
      {"debugging", "stepping through dependencies and inspecting variables needs a profile with full debug info"}};
  out.emplace_back(std::move(record));
}

void add_critical_path_bottleneck(const json::value& report, json::array& out) {
  const std::uint64_t path = store::metrics_of(report).critical_path_ns.value_or(0);
  const auto entries = store::critical_path_of(report);
  if (entries.empty()) return;
  // The longest entry; among equals the last, the one nearest the build's end.
  const store::CriticalPathStep* candidate = nullptr;
  std::uint64_t longest = 0;
  for (const auto& entry : entries) {
    const std::uint64_t duration = entry.duration_ns.value_or(0);
    if (!candidate || duration >= longest) {
      candidate = &entry;
      longest = duration;
    }
  }
  const auto d = candidate->duration_ns;
  if (!d || path == 0 || *d < kTwoSeconds || Wide(*d) * 10 < Wide(path) * 3) return;
  const std::string completeness = store::critical_path_model_of(report).completeness;
  auto record = new_recommendation({
      .id = fmt::format("rec:critical-path:{}", candidate->unit_id),
      .rule = "critical_path_bottleneck",
      .category = "structure",
      .title = fmt::format("`{}` is {}% of the critical path", candidate->package, percent_of(*d, path)),
      .evidence = {fmt::format("unit duration {} on a critical path of {}", util::format_duration_ns(*d),
                               util::format_duration_ns(path)),
                   fmt::format("critical-path model: {}", completeness),
                   candidate->kind == "proc-macro"
                       ? "it is a proc-macro crate: everything that uses the macro waits for it"
                       : "units that depend on it cannot start their own codegen-dependent work earlier"},
      .confidence = completeness == "observed" ? "medium" : "low",
      .risk = "medium",
      .effort = "high",
      .impact = saving_impact("modeled", "avoidable_time_ns", *d,
                              "upper bound: the unit's whole duration, reached only if it left the critical path "
                              "entirely"),
      .verification = "after restructuring, compare `zelko compare` critical_path_ns on a clean build",
      .compatibility = "splitting a crate or trimming its dependencies is a source-architecture decision; Zelkorin "
                       "never rewrites source layout",
      .remediation = "none",
  });
  set_impacted_scenarios(record, {"clean"});
  out.emplace_back(std::move(record));
}

void add_linking_share(const json::value& report, json::array& out) {
  const auto codegen = store::codegen_of(report);
  const std::uint64_t link = codegen.linking_unit_time_ns;
  const std::uint64_t total = store::metrics_of(report).sum_unit_time_ns.value_or(0);
  const auto& units = codegen.linking_units;
  if (!units) return;
  const bool default_linker_only = std::all_of(
      units->begin(), units->end(), [](const store::LinkingUnit& unit) { return unit.linker == "platform default"; });
  if (!default_linker_only || link < kTwoSeconds || total == 0 || Wide(link) * 4 < Wide(total)) return;
  auto record = new_recommendation({
      .id = "rec:linker:experiment",
      .rule = "linking_unit_share",
      .category = "linker",
      .title = fmt::format("Units that link take {}% of compile time with the platform default linker",
                           percent_of(link, total)),
      .evidence = {fmt::format("linking units: {} of {} total unit time", util::format_duration_ns(link),
                               util::format_duration_ns(total)),
                   "the linker's own share inside those units is not observable on a stable toolchain"},
      .confidence = "low",
      .risk = "medium",
      .effort = "low",
      .impact = unknown_impact("link time is not separable from codegen here; only an experiment can tell"),
      .verification = "zelko experiment linker --linker lld --scenario small-edit --verify 'test' -- build",
      .compatibility = "a different linker must pass the project's tests before it counts as verified; platform and "
                       "native-library support varies",
      .remediation = "review_required",
  });
  set_impacted_scenarios(record, {"small-edit"});
  out.emplace_back(std::move(record));
}

}  // namespace recommend
