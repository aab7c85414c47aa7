#include "compare/reference.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "analyze/analyze.hpp"
#include "compare/baseline.hpp"
#include "compare/comparable.hpp"
#include "store/benchmark_record.hpp"
#include "util/json.hpp"

namespace compare {
namespace {

constexpr std::string_view kBaselinePrefix = "baseline:", kBenchmarkPrefix = "benchmark:";

// Crockford's base32, as the program's identifiers are written.
bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
}

}  // namespace

std::optional<std::filesystem::path> benchmark_record_path(const store::WorkspaceStore& store, std::string_view id) {
  if (id.size() != 26 || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
  return store.dir / "benchmarks" / (std::string(id) + ".json");
}

util::Result<boost::json::value> resolve_comparison_ref(const util::Layout& layout, const util::Environment& env,
                                                        const store::WorkspaceStore& store,
                                                        const config::EffectiveSettings& settings,
                                                        std::string_view reference) {
  if (reference.starts_with(kBaselinePrefix)) {
    if (!store.root) return util::fail("baselines need a Cargo workspace");
    return load_baseline(*store.root, reference.substr(kBaselinePrefix.size()));
  }
  if (reference.starts_with(kBenchmarkPrefix)) {
    std::string_view id = reference.substr(kBenchmarkPrefix.size());
    if (auto path = benchmark_record_path(store, id)) {
      if (auto stored = util::read_json_file(*path)) {
        auto record = store::parse_benchmark_record(*stored);
        if (record.summary.is_object()) return std::move(record.summary);
      }
    }
    return util::fail(fmt::format("benchmark `{}` not found", id));
  }
  auto id = store::resolve_run_reference(store, reference, false);
  if (!id)
    return util::fail(fmt::format("{} (baselines are referenced as `baseline:NAME`, benchmarks as `benchmark:ID`)",
                                  id.error().message));
  auto report = analyze::load_or_analyze_run(layout, env, store, *id, settings);
  if (!report) return tl::unexpected(report.error());
  return comparable_from_run(*report);
}

}  // namespace compare
