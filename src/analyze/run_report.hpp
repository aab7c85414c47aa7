#pragma once
// The members of a run report that the run analysis derives itself from the
// session record and the units: metrics, the cache counts and the edges.

#include <cstdint>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "analyze/compile_events.hpp"
#include "analyze/dependency_model.hpp"
#include "analyze/unit_graph.hpp"
#include "store/artifacts_section.hpp"
#include "store/cache_section.hpp"
#include "store/edge.hpp"
#include "store/run_metrics.hpp"
#include "store/unit.hpp"

namespace analyze {

// Units whose compiler ran in the session (failed runs included).
bool is_executed(const store::Unit& unit);

// The largest number of units running at one instant; a unit ending exactly
// when another starts does not overlap it.
std::uint64_t max_concurrent_compilers(const std::vector<store::Unit>& units);

struct MetricInputs {
  const UnitGraph& graph;
  const DependencyModel& model;
  const CompileEvents& events;
  // Cargo's messages, when the file held a JSON array.
  const boost::json::array* messages = nullptr;
  const store::ArtifactsSection& artifacts;
  bool observed = false;
  std::uint64_t duration_ns = 0;
};

store::RunMetrics run_metrics(const MetricInputs& in);

// The report's `cache`: sccache's counters when both snapshots were taken,
// else what the session's policy says, then the artifact cache's outcomes.
store::CacheSection run_cache(const boost::json::value& session_policy, const CompileEvents& events,
                              const std::vector<store::Unit>& units);

std::vector<store::Edge> edge_records(const UnitGraph& graph);

}  // namespace analyze
