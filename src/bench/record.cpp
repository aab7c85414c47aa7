#include "bench/record.hpp"

#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"

namespace bench {

namespace json = boost::json;

json::array shown_overlays(const std::vector<std::string>& overlays) {
  json::array shown;
  for (const auto& overlay : overlays) shown.emplace_back(util::redact_arg(overlay));
  return shown;
}

json::object iteration_scenario(const BenchmarkOptions& options, std::string_view cache_state,
                                std::string_view benchmark_id, std::string_view phase, std::uint32_t iteration) {
  json::object scenario;
  scenario["name"] = options.scenario;
  scenario["cache_state"] = cache_state;
  scenario["phase"] = phase;
  scenario["iteration"] = iteration;
  scenario["benchmark"] = benchmark_id;
  scenario["label"] = options.label;
  scenario["overlays"] = shown_overlays(options.overlays);
  return scenario;
}

store::ExcludedRun excluded_run_entry(const json::value& run_record) {
  auto copy = [&](std::string_view path) {
    const json::value* value = util::json_path(run_record, path);
    return value ? *value : json::value(nullptr);
  };
  return {copy("id"), copy("environment.rustc_version"), copy("environment.machine_class")};
}

store::BenchmarkMutation mutation_summary(const fs::path& file, const std::optional<std::string>& restore_error) {
  return {util::os_to_string_lossy(file), !restore_error.has_value(), restore_error};
}

std::uint64_t count_discarded_samples(const std::vector<store::BenchmarkSample>& samples) {
  std::uint64_t count = 0;
  for (const auto& sample : samples)
    if (sample.phase == "measured" && !sample.valid) ++count;
  return count;
}

}  // namespace bench
