#pragma once
// Packages that Cargo's resolved dependency graph holds in several versions:
// whether each version is needed, where it comes from, which workspace member
// pulls it in and what the analysis observed it cost.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/duplication_section.hpp"
#include "store/unit_index.hpp"

namespace waste {

// One observed variant of a unit: the index entry or the record of this
// run's unit it came from (neither copied), and where it was observed.
struct VariantRecord {
  const store::UnitEntry* entry = nullptr;
  std::string observed_in;
};

// The observed variants of units, keyed by stem (the duplication section
// collects them).
using VariantRecords = std::map<std::string, VariantRecord>;

// (dependent id, kind label) per package id, in the order of the resolve nodes.
using ReverseDependencies = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;
using PackagesById = std::unordered_map<std::string, const boost::json::object*>;

// Major, minor, patch; a piece that is not all digits or overflows is 0.
std::array<std::uint64_t, 3> version_components(std::string_view version);
bool versions_compatible(const std::array<std::uint64_t, 3>& a, const std::array<std::uint64_t, 3>& b);

// A dependency's kind words: its `dep_kinds` kinds, "normal" for a null kind.
std::vector<std::string> dependency_kinds(const boost::json::value& dependency);

// "name@version" of a package of the metadata, else the id itself.
std::string package_display(const PackagesById& packages, std::string_view id);

// From the nearest workspace member down to the package; empty when no member
// reaches it.
boost::json::array required_by_path(std::string_view id, const ReverseDependencies& reverse,
                                    const std::unordered_set<std::string>& members, const PackagesById& packages);

// The `versions` list of the duplication section, ordered by name.
std::vector<store::DuplicateVersions> multi_version_packages(const boost::json::value& metadata,
                                                             const VariantRecords& variants);

}  // namespace waste
