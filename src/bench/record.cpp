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

json::object excluded_run_entry(const json::value& run_record) {
  auto copy = [&](std::string_view path) {
    const json::value* value = util::json_path(run_record, path);
    return value ? *value : json::value(nullptr);
  };
  return {{"run_id", copy("id")},
          {"rustc_version", copy("environment.rustc_version")},
          {"machine_class", copy("environment.machine_class")}};
}

json::object mutation_summary(const fs::path& file, const std::optional<std::string>& restore_error) {
  return {{"file", util::os_to_string_lossy(file)},
          {"restored", !restore_error.has_value()},
          {"restore_error", restore_error ? json::value(*restore_error) : json::value(nullptr)}};
}

std::uint64_t count_discarded_samples(const std::vector<json::object>& samples) {
  std::uint64_t count = 0;
  for (const auto& sample : samples) {
    const auto* phase = sample.if_contains("phase");
    const auto* valid = sample.if_contains("valid");
    if (phase && *phase == "measured" && !(valid && valid->is_bool() && valid->as_bool())) ++count;
  }
  return count;
}

}  // namespace bench
