/*
 * Converts RunMetrics to and from JSON by walking one ordered member list, each_member, with a
 * visitor. serialize writes every member in that order, as null when unmeasured, and then appends
 * the units legend. parse_run_metrics visits the same list and hands each field to the read
 * overload that matches its type. A member added to each_member is therefore covered in both
 * directions.
 */
#include "store/run_metrics.hpp"

#include <string_view>

#include "util/json_fields.hpp"

namespace store {
namespace {

// The members in the order the report gives them; both directions walk it.
template <class Metrics, class Visit>
void each_member(Metrics& m, Visit&& visit) {
  visit("wall_time_ns", m.wall_time_ns);
  visit("critical_path_ns", m.critical_path_ns);
  visit("sum_unit_time_ns", m.sum_unit_time_ns);
  visit("build_script_run_time_ns", m.build_script_run_time_ns);
  visit("average_parallelism", m.average_parallelism);
  visit("max_concurrent_compilers", m.max_concurrent_compilers);
  visit("cpu_time_ns", m.cpu_time_ns);
  visit("peak_rss_bytes", m.peak_rss_bytes);
  visit("units_observed", m.units_observed);
  visit("units_compiled", m.units_compiled);
  visit("units_restored", m.units_restored);
  visit("units_failed", m.units_failed);
  visit("units_fresh", m.units_fresh);
  visit("units_fresh_referenced", m.units_fresh_referenced);
  visit("build_scripts_run", m.build_scripts_run);
  visit("probe_invocations", m.probe_invocations);
  visit("build_script_compiler_invocations", m.build_script_compiler_invocations);
  visit("build_script_compiler_time_ns", m.build_script_compiler_time_ns);
  visit("output_bytes_written", m.output_bytes_written);
  visit("artifact_logical_bytes", m.artifact_logical_bytes);
  visit("artifact_allocated_bytes", m.artifact_allocated_bytes);
}

// Overload resolution on the field's type picks this reader for the counts, durations and sizes.
void read(const boost::json::object& object, std::string_view name, std::optional<std::uint64_t>& field) {
  field = util::unsigned_member(object, name);
}

// Used only for average_parallelism. Any number kind converts to double; a missing or non-number
// member leaves the field unset.
void read(const boost::json::object& object, std::string_view name, std::optional<double>& field) {
  const auto* value = object.if_contains(name);
  if (value && value->is_number()) field = value->to_number<double>();
}

}  // namespace

boost::json::object serialize(const RunMetrics& metrics) {
  boost::json::object out;
  out.reserve(23);
  each_member(metrics, [&](std::string_view name, const auto& field) {
    // Each field is either an optional unsigned count or an optional double, and json::value takes
    // either one directly.
    out[name] = field ? boost::json::value(*field) : boost::json::value(nullptr);
  });
  // Written after the walk, so it comes last; the parser never reads it.
  out["units"] = boost::json::object{{"time", "ns"}, {"size", "bytes"}};
  return out;
}

RunMetrics parse_run_metrics(const boost::json::value& value) {
  RunMetrics metrics;
  const auto* object = value.if_object();
  // A value that is not an object leaves every member unmeasured.
  if (!object) return metrics;
  each_member(metrics, [&](std::string_view name, auto& field) { read(*object, name, field); });
  return metrics;
}

}  // namespace store
