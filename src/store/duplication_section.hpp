#pragma once
// The run report's `duplication`: packages Cargo's resolved graph holds in
// several versions, and packages built in several variants, with what the
// extra copies cost.
//
//   { "versions": null (no resolved graph) | [ { "name", "state", "explanation",
//       "versions": [ { "version", "source", "required_by": [text],
//                       "direct_dependents": [text],
//                       "observed_compile_ns" (or null), "observed_bytes" (or null) } ] } ],
//     "variants": [ { "package", "version", "crate_name", "kind", "causes": [text],
//       "state", "explanation", "total_time_ns", "total_bytes",
//       "variants": [ { "stem" (or null), "mode", "role", "target" (or null),
//                       "features": [text], "codegen": {NAME: text},
//                       "dur_ns" (or null), "bytes" (or null), "observed_in",
//                       "dependents": [text] } ] } ],
//     "summary": { "packages_with_multiple_versions" (null without a resolved
//                  graph), "variant_groups", "duplicate_units",
//                  "duplicate_time_ns", "duplicate_bytes", "basis" } }
//
// The lists a reader shows element by element are kept as the file holds
// them, so that a damaged element shows as it stands.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// One version of a package the resolved graph holds in several.
struct DuplicateVersion {
  // As Cargo's metadata gives them.
  boost::json::value version;
  boost::json::value source;
  // From the nearest workspace member down to the package.
  boost::json::array required_by;
  std::vector<std::string> direct_dependents;
  // Absent when the run observed no unit of this version.
  std::optional<std::uint64_t> observed_compile_ns;
  std::optional<std::uint64_t> observed_bytes;

  bool operator==(const DuplicateVersion&) const = default;
};

struct DuplicateVersions {
  std::string name;
  std::string state;
  std::string explanation;
  std::vector<DuplicateVersion> versions;

  bool operator==(const DuplicateVersions&) const = default;
};

// One observed variant of a unit.
struct BuildVariant {
  std::optional<std::string> stem;
  std::string mode;
  std::string role;
  std::optional<std::string> target;
  boost::json::array features;
  // In stored order.
  std::vector<std::pair<std::string, std::string>> codegen;
  std::optional<std::uint64_t> dur_ns;
  std::optional<std::uint64_t> bytes;
  std::string observed_in;
  // The crate names of the run's units that depend on it, one per edge.
  boost::json::array dependents;

  bool operator==(const BuildVariant&) const = default;
};

// The variants of one package version, crate and kind.
struct VariantGroup {
  std::string package;
  std::string version;
  std::string crate_name;
  std::string kind;
  boost::json::array causes;
  std::string state;
  std::string explanation;
  std::uint64_t total_time_ns = 0;
  std::uint64_t total_bytes = 0;
  std::vector<BuildVariant> variants;

  bool operator==(const VariantGroup&) const = default;
};

struct DuplicationSummary {
  std::optional<std::uint64_t> packages_with_multiple_versions;
  std::uint64_t variant_groups = 0;
  // Kept as the file holds it: a reader shows it as it is.
  boost::json::value duplicate_units;
  std::optional<std::uint64_t> duplicate_time_ns;
  std::optional<std::uint64_t> duplicate_bytes;
  std::string basis;

  bool operator==(const DuplicationSummary&) const = default;
};

struct DuplicationSection {
  // Nothing without a resolved graph.
  std::optional<std::vector<DuplicateVersions>> versions;
  // Costliest first.
  std::vector<VariantGroup> variants;
  DuplicationSummary summary;

  bool operator==(const DuplicationSection&) const = default;
};

boost::json::object serialize(const DuplicateVersion& version);
boost::json::object serialize(const DuplicateVersions& entry);
boost::json::object serialize(const VariantGroup& group);
boost::json::object serialize(const BuildVariant& variant);
boost::json::object serialize(const DuplicationSection& section);

// Texts that are missing or of another type read as "", counts as 0 or, where
// the file may hold null, as absent; lists that are no arrays as empty, and
// their elements that are no objects as entries with nothing in them. A
// `versions` that is no array reads as absent.
DuplicationSection parse_duplication_section(const boost::json::value& value);

}  // namespace store
