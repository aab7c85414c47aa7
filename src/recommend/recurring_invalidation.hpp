#pragma once
// Rebuild causes that keep coming back across the workspace's recorded runs:
// two tools building one target directory with different settings, or
// alternating toolchains, cost a rebuild every time they take turns.

#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/unit_index.hpp"

namespace recommend {

// A cause qualifies with this much recorded cost and this many rebuilds,
// this run's included.
inline constexpr std::uint64_t kRecurringCostNs = 2'000'000'000;
inline constexpr std::uint64_t kRecurringRebuilds = 6;

// One "recurring_invalidation" record per qualifying cause, in ascending byte
// order of the cause; `index` is the unit index as loaded before this run.
std::vector<boost::json::object> recurring_invalidation(const boost::json::value& report,
                                                        const store::UnitIndex& index);

}  // namespace recommend
