#pragma once
// The producers that look at code generation, linking and the critical path:
// dependencies built with full debug information in the dev profile
// ("dev_dependency_debuginfo"), one unit dominating the critical path
// ("critical_path_bottleneck"), and linking units taking a large share of the
// compile time with the platform default linker ("linking_unit_share").

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "store/codegen_section.hpp"

namespace recommend {

// A `codegen.settings` row of the development class with full debug
// information ("full" or "2") and at least one dependency unit.
bool dev_debuginfo_applies(const store::CodegenGroup& row);

// Each adds at most one record.
void add_dev_debuginfo(const boost::json::value& report, boost::json::array& out);
void add_critical_path_bottleneck(const boost::json::value& report, boost::json::array& out);
void add_linking_share(const boost::json::value& report, boost::json::array& out);

}  // namespace recommend
