#include "compare/comparable.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "compare/metric_table.hpp"
#include "compare/statistics.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace compare {
namespace {

boost::json::value copied(const boost::json::value& from, std::string_view path) {
  const auto* found = util::json_path(from, path);
  return found ? *found : boost::json::value(nullptr);
}

std::string text_at(const boost::json::value& from, std::string_view path) {
  const auto* found = util::json_path(from, path);
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// The compiler cache's hits over its lookups; misses alone, or no lookups,
// say nothing about a ratio.
boost::json::value hit_ratio(const store::CacheSection& cache) {
  auto hits = cache.hits();
  auto misses = cache.misses();
  if (!hits || !misses) return nullptr;
  const double lookups = static_cast<double>(*hits) + static_cast<double>(*misses);
  if (lookups == 0) return nullptr;
  return static_cast<double>(*hits) / lookups;
}

boost::json::object run_environment(const boost::json::value& report, const store::CacheSection& cache) {
  const auto toolchain = util::copy_or_null(util::json_member(report, "toolchain"));
  const auto environment = store::environment_of(report);
  const auto workspace = store::workspace_of(report);
  boost::json::object out;
  for (const char* name : {"rustc_version", "cargo_version", "host"}) out[name] = copied(toolchain, name);
  out["machine_class"] = copied(environment.machine, "class");
  for (const char* name : {"os", "cpu_model", "logical_cpus"}) out[name] = copied(environment.machine, name);
  out["variables_digest"] = copied(environment.variables, "digest");
  out["command_family"] = copied(report, "run.command.family");
  out["profile"] = copied(report, "run.command.profile");
  out["targets"] = copied(report, "run.command.targets");
  out["source_revision"] = util::text_or_null(workspace.source_revision);
  out["dirty"] = workspace.dirty;
  out["lockfile_digest"] = workspace.lockfile_digest;
  out["cache_provider"] = util::text_or_null(cache.provider);
  return out;
}

// The compiler-cache figures come from the report's `cache` section, the
// others from its `metrics`.
boost::json::object run_metrics(const boost::json::value& report, const store::CacheSection& cache) {
  boost::json::object out;
  for (const auto& row : kMetricTable) {
    if (row.name == "cache_hits")
      out[row.name] = cache.statistic("hits");
    else if (row.name == "cache_misses")
      out[row.name] = cache.statistic("misses");
    else if (row.name == "cache_non_cacheable")
      out[row.name] = cache.statistic("non_cacheable");
    else if (row.name == "cache_hit_ratio")
      out[row.name] = hit_ratio(cache);
    else if (row.name == "cache_lookup_time_ns")
      out[row.name] = cache.statistic("lookup_time_ns");
    else
      out[row.name] = copied(report, std::string("metrics.") + std::string(row.name));
  }
  return out;
}

const boost::json::value* metric_of(const boost::json::value& record, std::string_view metric) {
  const auto* metrics = util::json_member(record, "metrics");
  return metrics ? util::json_member(*metrics, metric) : nullptr;
}

}  // namespace

boost::json::object comparable_from_run(const boost::json::value& report) {
  boost::json::object record;
  record["schema_version"] = kRecordSchema;
  record["kind"] = "run";
  const auto run = store::run_of(report);
  record["id"] = copied(report, "run.id");
  record["label"] = "run " + run.id;
  record["created_at"] = copied(report, "run.started_at");
  boost::json::object scenario;
  if (auto name = util::optional_text(util::member_of(&run.scenario, "name")))
    scenario["name"] = *name;
  else
    scenario["name"] = "adhoc:" + run.command.family;
  scenario["cache_state"] = util::copy_or_null(util::member_of(&run.scenario, "cache_state"));
  record["scenario"] = std::move(scenario);
  const auto cache = store::cache_of(report);
  record["environment"] = run_environment(report, cache);
  record["metrics"] = run_metrics(report, cache);
  record["samples"] = boost::json::object();
  record["succeeded"] = run.cargo_exit_code == 0;
  return record;
}

std::string environment_key(const boost::json::value& record) {
  return util::json_compact(copied(record, "environment.rustc_version")) + "|" +
         util::json_compact(copied(record, "environment.host")) + "|" +
         util::json_compact(copied(record, "environment.machine_class"));
}

EnvironmentSplit benchmark_environment(std::vector<boost::json::value> records) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // in order of first appearance
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (const auto& record : records) {
    keys.push_back(environment_key(record));
    auto found =
        std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == keys.back(); });
    if (found == counts.end())
      counts.emplace_back(keys.back(), 1);
    else
      ++found->second;
  }
  EnvironmentSplit split;
  if (counts.empty()) return split;
  auto majority = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > majority->second) majority = it;
  for (std::size_t i = 0; i < records.size(); ++i)
    (keys[i] == majority->first ? split.kept : split.excluded).push_back(std::move(records[i]));
  return split;
}

boost::json::value benchmark_summary(std::string_view id, const boost::json::value& scenario,
                                     std::span<const boost::json::value> records, std::uint64_t now_ns) {
  if (records.empty()) return nullptr;
  const std::size_t n = records.size();
  boost::json::object metrics, samples, distributions;
  for (const auto& row : kMetricTable) {
    if (row.unit == kRatioUnit) {
      // A ratio is averaged only when every run has one; it has no spread.
      double sum = 0;
      std::size_t count = 0;
      for (const auto& record : records) {
        const auto* value = metric_of(record, row.name);
        if (value && value->is_number()) {
          sum += value->to_number<double>();
          ++count;
        }
      }
      const double mean = sum / static_cast<double>(n);
      if (count == n && std::isfinite(mean))
        metrics[row.name] = mean;
      else
        metrics[row.name] = nullptr;
      continue;
    }
    std::vector<std::uint64_t> values;
    values.reserve(n);
    for (const auto& record : records)
      if (auto value = util::unsigned_of(metric_of(record, row.name))) values.push_back(*value);
    // A metric some run lacks is unknown, not summarised over fewer runs.
    if (values.size() != n) {
      metrics[row.name] = nullptr;
      continue;
    }
    auto distribution = distribution_of(values);
    metrics[row.name] = distribution.median;
    samples[row.name] = boost::json::array(values.begin(), values.end());
    distributions[row.name] = distribution.to_json();
  }

  boost::json::object record;
  record["schema_version"] = kRecordSchema;
  record["kind"] = "benchmark";
  record["id"] = id;
  record["label"] = "benchmark " + std::string(id) + " (" + text_at(scenario, "name") + ")";
  record["created_at"] = util::format_rfc3339_ns(now_ns);
  record["scenario"] = scenario;
  record["environment"] = copied(records.front(), "environment");
  record["metrics"] = std::move(metrics);
  record["samples"] = std::move(samples);
  record["distributions"] = std::move(distributions);
  boost::json::array runs;
  bool succeeded = true;
  for (const auto& record_of_run : records) {
    runs.push_back(copied(record_of_run, "id"));
    const auto* ok = util::json_member(record_of_run, "succeeded");
    succeeded = succeeded && ok && ok->is_bool() && ok->get_bool();
  }
  record["runs"] = std::move(runs);
  record["succeeded"] = succeeded;
  return record;
}

}  // namespace compare
