#pragma once
// The rows of the analysis report's tables that the text and the HTML page
// share, and the order of the Timing section's units.

#include <vector>

#include <boost/json/value.hpp>

#include "render/text_table.hpp"
#include "store/codegen_section.hpp"
#include "store/critical_path.hpp"
#include "store/rebuilds_section.hpp"
#include "store/unit.hpp"

namespace render {

// UNIT, KIND, MODE, DURATION, CRITICAL, ROLE, CACHE.
TableRow timing_unit_row(const store::StoredUnit& unit);
TableRow timing_unit_row(const boost::json::value& unit);

// LINKING UNIT, KIND, UNIT TIME, LINKER, OUTPUT.
TableRow linking_unit_row(const store::LinkingUnit& unit);
TableRow linking_unit_row(const boost::json::value& unit);

// The units of the report's `units` that have a duration (those compiled in
// the run), in document order.
std::vector<store::StoredUnit> collect_timed_units(const boost::json::value& document);

// Critical-path units first, then the longer duration first, a unit without
// one last; a stable order, so equal units keep the document's order.
void sort_units_critical_first(std::vector<store::StoredUnit>& units);

// ON CRITICAL PATH, KIND, DURATION, STATE, EDGE.
TableRow critical_path_row(const store::CriticalPathStep& step);
TableRow critical_path_row(const boost::json::value& entry);

// REASON, UNITS, TIME of one member of `rebuilds.summary.by_reason`.
TableRow reason_total_row(std::string_view reason, const boost::json::value& totals);

// UNIT, KIND, REASON, COST, CONFIDENCE, DETAIL.
TableRow rebuild_row(const store::RebuildRow& unit);

}  // namespace render
