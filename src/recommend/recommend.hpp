#pragma once
// A run's ranked recommendations: proposals for one change each, with the
// evidence of the run that triggered them, computed once at the end of the
// run analysis and stored in the run report.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "store/unit_index.hpp"

namespace recommend {

// Runs every producer over the finished report (sections in place) and the
// unit index as it was before this run is merged, scores each record and
// ranks the list. Never fails: a missing or malformed section only means its
// producers add nothing.
boost::json::array build_recommendations(const boost::json::value& report, const store::UnitIndex& unit_index);

}  // namespace recommend
