#include "render/comparison_text.hpp"

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "util/json_fields.hpp"
#include "util/strings.hpp"

namespace render {

namespace json = boost::json;

void append_difference_lines(std::string& out, const json::value& differences) {
  if (!differences.is_array()) return;
  for (const auto& difference : differences.get_array())
    out += fmt::format("    [{}] {}: {} -> {}\n", member_text(difference, "severity"), member_text(difference, "what"),
                       value_text(member(difference, "baseline")), value_text(member(difference, "candidate")));
}

std::string signed_percent(double percent) { return fmt::format("{:+.1f}%", percent); }

namespace {

// A delta is only a percentage when both sides were numbers and the baseline
// was not zero; otherwise the cell says which it was.
std::string delta_cell(const json::value& metric) {
  const auto& available = member(metric, "available");
  if (available.is_bool() && available.get_bool()) {
    const auto& percent = member(metric, "delta_percent");
    return percent.is_number() ? signed_percent(percent.to_number<double>()) : "n/a";
  }
  return fmt::format("unavailable ({})", member_text(metric, "unavailable_in"));
}

}  // namespace

std::string comparison_text(const json::value& record) {
  std::string out = fmt::format("Comparison: {}  ->  {}\n", member_text(record, "baseline.label"),
                                member_text(record, "candidate.label"));
  const std::string_view state = member_text(record, "comparability.state");
  out += fmt::format("  comparability: {}\n", state);
  append_difference_lines(out, member(record, "comparability.differences"));
  if (state == "incomparable")
    out += "  The deltas below describe different conditions and must not be read as a speed-up or regression.\n";

  std::vector<TableRow> rows;
  if (const auto& metrics = member(record, "metrics"); metrics.is_array()) {
    for (const auto& metric : metrics.get_array()) {
      const std::string_view unit = member_text(metric, "unit");
      rows.push_back({std::string(member_text(metric, "metric")), format_metric_value(member(metric, "baseline"), unit),
                      format_metric_value(member(metric, "candidate"), unit), delta_cell(metric)});
    }
  }
  text_table(out, {"METRIC", "BASELINE", "CANDIDATE", "DELTA"}, rows);
  return out;
}

namespace {

std::string verification_text(const json::value& result) {
  const auto& verification = member(result, "verification");
  if (!util::is_true(&member(verification, "performed")))
    return fmt::format("not performed ({})", member_text(verification, "reason"));
  if (util::is_true(&member(verification, "passed"))) return "passed";
  return fmt::format("FAILED (exit {})", value_text(member(verification, "exit_code")));
}

}  // namespace

std::string experiment_result_text(const json::value& result) {
  std::string out = fmt::format("Experiment `{}`: {}\n", member_text(result, "name"),
                                util::ascii_upper(member_text(result, "status")));
  out += fmt::format("  {}\n", member_text(result, "reason"));
  out += fmt::format("  candidate settings: {} {}\n", join_values(member(result, "candidate_settings.cargo_config")),
                     join_values(member(result, "candidate_settings.environment")));
  out += fmt::format("  {}\n", member_text(result, "candidate_settings.isolation"));

  const auto& delta = member(result, "dimensions.build.wall_time_delta_percent");
  const auto& noise = member(result, "dimensions.build.noise_percent");
  out += fmt::format("  build time: {}  (run-to-run noise +/-{:.1f}%)\n",
                     delta.is_number() ? signed_percent(delta.to_number<double>()) : "unavailable",
                     noise.is_number() ? noise.to_number<double>() : 0.0);
  out += "  runtime and debugging:\n";
  if (const auto& effects = member(result, "dimensions.runtime_and_debugging"); effects.is_array())
    for (const auto& effect : effects.get_array())
      out += fmt::format("    {}: {}\n", member_text(effect, "setting"), member_text(effect, "risk"));
  out += fmt::format("  verification: {}\n", verification_text(result));
  out += comparison_text(member(result, "comparison"));
  return out;
}

}  // namespace render
