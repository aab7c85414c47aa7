#pragma once
// The schedule the build could have had with unlimited parallelism, from
// each unit's measured duration and its dependency edges, and the chain of
// units that bounds it: the critical path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "analyze/unit_graph.hpp"
#include "store/critical_path.hpp"
#include "store/unit.hpp"

namespace analyze {

// One unit on the path; `basis` tells how it depends on the entry before
// it ("observed", "inferred" or "modeled"; the first entry is "observed").
struct PathStep {
  std::size_t unit = 0;
  std::string basis;
  bool operator==(const PathStep&) const = default;
};

struct DependencyModel {
  std::vector<PathStep> critical_path;
  // Modelled finish of each unit, in unit order.
  std::vector<std::uint64_t> finish_ns;
  std::uint64_t path_length_ns = 0;
};

// Iterative throughout: a chain of any depth and a dependency cycle are
// both safe.
DependencyModel dependency_model(const std::vector<store::Unit>& units,
                                 const std::vector<std::vector<UnitEdge>>& edges);

// The report's record of one path step.
store::CriticalPathStep critical_path_record(const store::Unit& unit, const PathStep& step);

}  // namespace analyze
