#pragma once
// The duplication section: package versions compiled in several variants in
// this run or earlier ones whose artifacts still exist, what the extra
// variants cost, and the packages present in several versions.

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/duplication_section.hpp"
#include "store/unit.hpp"
#include "store/unit_index.hpp"
#include "waste/dependency_lists.hpp"
#include "waste/versions.hpp"

namespace waste {

// Crate names of the run's units that depend on each stem, one per edge.
using DependentsByStem = std::unordered_map<std::string, std::vector<std::string>>;

// `metadata` is Cargo's whole resolved graph, or null when the analysis has
// none (then `versions` is null). `index` is the unit index as loaded before
// the run is merged into it. Reads only whether artifacts exist; never fails.
store::DuplicationSection duplication_section(const boost::json::value* metadata, const std::vector<store::Unit>& units,
                                              const DependencyLists& dependencies, const store::UnitIndex& index);

// The variants the section compares: index records whose artifacts exist,
// then the compiled and restored units of the run (their records kept in
// `run_records`), by stem.
VariantRecords variant_records(const std::vector<store::Unit>& units, const store::UnitIndex& index,
                               std::deque<store::UnitEntry>& run_records);

store::BuildVariant variant_entry(const VariantRecord& record, const DependentsByStem& dependents);

// "package@version" of a unit record.
std::string record_package_label(const store::UnitEntry& record);

}  // namespace waste
