#pragma once
// Why each unit a session did not find fresh had to be built: its variants
// in the unit index as it stood before the run, the last recorded clean,
// the build scripts that ran and the unit's rebuilt dependencies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/rebuilds_section.hpp"
#include "store/unit.hpp"
#include "store/unit_index.hpp"

namespace waste {

// The run's units in run order; `dependencies[i]` are the positions of unit
// i's direct dependencies (missing lists read as none); `build_scripts` the
// run's build-script records. Never fails: members of the wrong type in the
// index or the records count as missing.
store::RebuildsSection rebuilds_section(const std::vector<store::Unit>& units,
                                        const std::vector<std::vector<std::size_t>>& dependencies,
                                        const store::UnitIndex& index,
                                        const std::vector<boost::json::object>& build_scripts);

// The component labels, in their fixed order, whose member of the earlier
// entry's `fingerprint` is not a text equal to the unit's value.
std::vector<std::string> differing_fingerprint_components(const store::Fingerprint& current,
                                                          const store::UnitEntry& entry);

struct InputChanges {
  // "<path> (added)", "<path> (modified)", "<path> (removed)".
  std::vector<std::string> changes;
  // Paths whose content is the same but whose modification time is not.
  std::vector<std::string> timestamp_only;
};
InputChanges compare_unit_inputs(const std::map<std::string, store::InputFile>& current,
                                 const std::map<std::string, store::StoredInput>& earlier);

// "a, b, c, ... (+2)" for five texts and a limit of 3.
std::string join_limited(const std::vector<std::string>& texts, std::size_t limit);

// Costliest first; rows without an unsigned `cost_ns` last; stable.
void sort_by_cost(boost::json::array& rows);

}  // namespace waste
