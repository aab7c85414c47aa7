#include "compare/comparison.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/json/array.hpp>

#include "compare/comparable.hpp"
#include "compare/metric_table.hpp"
#include "compare/statistics.hpp"
#include "util/json.hpp"

namespace compare {
namespace {

struct Field {
  std::string_view path;
  std::string_view what;
  bool blocking;
};

// Blocking fields change what was measured; notable ones may explain a change.
constexpr Field kFields[] = {
    {"environment.rustc_version", "compiler version", true},
    {"environment.host", "host triple", true},
    {"environment.machine_class", "hardware class", true},
    {"environment.command_family", "command", true},
    {"environment.profile", "profile", true},
    {"environment.targets", "compilation targets", true},
    {"scenario.name", "scenario", true},
    {"scenario.cache_state", "cache state (cold vs warm)", true},
    {"environment.cargo_version", "Cargo version", false},
    {"environment.variables_digest", "build-relevant environment variables", false},
    {"environment.cache_provider", "compiler cache", false},
    {"environment.source_revision", "source revision", false},
    {"environment.dirty", "working-tree dirtiness", false},
    {"environment.lockfile_digest", "lockfile", false},
};

// A missing member and a null one are alike.
boost::json::value value_at(const boost::json::value& record, std::string_view path) {
  const auto* found = util::json_path(record, path);
  return found ? *found : boost::json::value(nullptr);
}

// c - b truncated toward zero into a signed count, saturating at its ends.
std::int64_t integer_delta(double delta) {
  if (std::isnan(delta)) return 0;
  if (delta >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (delta <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(delta);
}

boost::json::object side(const boost::json::value& record) {
  boost::json::object out;
  for (std::string_view name : {"id", "label", "kind", "created_at", "succeeded"}) {
    const auto* member = util::json_member(record, name);
    out[name] = member ? *member : boost::json::value(nullptr);
  }
  return out;
}

const boost::json::value* distribution_of_metric(const boost::json::value& record, std::string_view metric) {
  const auto* distributions = util::json_member(record, "distributions");
  if (!distributions || !distributions->is_object()) return nullptr;
  return distributions->as_object().if_contains(metric);
}

boost::json::object metric_comparison(const MetricRow& row, const boost::json::value& baseline,
                                      const boost::json::value& candidate) {
  boost::json::object out;
  out["metric"] = row.name;
  out["unit"] = row.unit;
  const std::string metric_path = "metrics." + std::string(row.name);
  auto b = value_at(baseline, metric_path);
  auto c = value_at(candidate, metric_path);
  out["baseline"] = b;
  out["candidate"] = c;
  const bool available = b.is_number() && c.is_number();
  out["available"] = available;
  if (available) {
    const double base = b.to_number<double>();
    const double delta = c.to_number<double>() - base;
    if (row.unit == kRatioUnit)
      out["delta"] = std::isfinite(delta) ? boost::json::value(delta) : boost::json::value(nullptr);
    else
      out["delta"] = integer_delta(delta);
    auto percent = percent_one_decimal(delta, base);
    out["delta_percent"] = percent ? boost::json::value(*percent) : boost::json::value(nullptr);
  } else {
    out["unavailable_in"] = b.is_number() ? "candidate" : c.is_number() ? "baseline" : "both";
  }
  const auto* base_distribution = distribution_of_metric(baseline, row.name);
  const auto* candidate_distribution = distribution_of_metric(candidate, row.name);
  if (base_distribution && candidate_distribution) {
    out["baseline_distribution"] = *base_distribution;
    out["candidate_distribution"] = *candidate_distribution;
  }
  return out;
}

}  // namespace

boost::json::object comparability(const boost::json::value& baseline, const boost::json::value& candidate) {
  std::string_view state = "comparable";
  boost::json::array differences;
  for (const auto& field : kFields) {
    auto b = value_at(baseline, field.path);
    auto c = value_at(candidate, field.path);
    // Boost's equality is the one wanted: objects in any member order, integers
    // of either sign by value, and an integer never equal to a fraction.
    if (b == c) continue;
    boost::json::object difference;
    difference["field"] = field.path;
    difference["what"] = field.what;
    difference["baseline"] = std::move(b);
    difference["candidate"] = std::move(c);
    difference["severity"] = field.blocking ? "blocking" : "notable";
    differences.push_back(std::move(difference));
    if (field.blocking)
      state = "incomparable";
    else if (state == "comparable")
      state = "partially-comparable";
  }
  boost::json::object out;
  out["state"] = state;
  out["differences"] = std::move(differences);
  return out;
}

boost::json::object compare_records(const boost::json::value& baseline, const boost::json::value& candidate) {
  boost::json::object out;
  out["schema_version"] = kRecordSchema;
  out["baseline"] = side(baseline);
  out["candidate"] = side(candidate);
  out["comparability"] = comparability(baseline, candidate);
  boost::json::array metrics;
  for (const auto& row : kMetricTable) metrics.push_back(metric_comparison(row, baseline, candidate));
  out["metrics"] = std::move(metrics);
  return out;
}

}  // namespace compare
