#pragma once
// The codegen and linking section: with which code-generation settings the
// run's units were built, what each combination cost, and which units linked.

#include <vector>

#include "store/codegen_section.hpp"
#include "store/session_record.hpp"
#include "store/unit.hpp"

namespace waste {

// The settings object a unit is grouped by (fresh units and build-script runs
// are never grouped).
store::CodegenSettings codegen_settings(const store::Unit& unit);

// Never fails.
store::CodegenSection codegen_section(const std::vector<store::Unit>& units,
                                      const store::SessionRecord& session_record);

}  // namespace waste
