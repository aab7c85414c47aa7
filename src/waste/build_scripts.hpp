#pragma once
// Build scripts that keep running without rerun directives: each record of a
// run is counted into its package version's history in the unit index and
// labelled "not-run", "over-invalidating-candidate" or "observed".

#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>

#include "store/unit_index.hpp"

namespace waste {

// Two runs without directives, not one: a single run may be the first build.
inline constexpr std::uint64_t kOverInvalidationRuns = 2;

// Appends `state` and `history` to every record (replacing them in place when
// present) and writes each history back into the index's `build_scripts`, so
// a later record of the same package version already sees the earlier one.
// Never fails; counts saturate.
void build_scripts_section(std::vector<boost::json::object>& records, store::UnitIndex& index);

}  // namespace waste
