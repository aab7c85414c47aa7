#pragma once
// The units of a session linked by their dependency edges, with placeholder
// units for dependencies Cargo found fresh and run units for build scripts
// that ran during the session.
//
// `IndexStems` is what the unit index knows of each stem
// (`waste::index_unit_stems` fills it): a map from stem to the texts a
// placeholder takes over. Absent or non-text members are empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/unit.hpp"

namespace analyze {

struct IndexStemEntry {
  std::string package;
  std::string version;
  std::string source;
  std::string kind;
  std::string mode;
};

using IndexStems = std::unordered_map<std::string, IndexStemEntry>;

// One dependency of a unit. `basis` is "observed" (an `--extern` argument)
// or "inferred" (a build script's run); `rmeta` when the dependent needs
// only the dependency's metadata.
struct UnitEdge {
  std::size_t dependency = 0;
  std::string basis;
  std::string why;
  bool rmeta = false;
  bool operator==(const UnitEdge&) const = default;
};

struct UnitGraph {
  std::vector<store::Unit> units;
  // One list per unit, at the unit's index.
  std::vector<std::vector<UnitEdge>> edges;
  std::uint64_t unmapped_externs = 0;
  // One record per readable build-script output directory, in byte order
  // of the directory's text.
  std::vector<boost::json::object> build_scripts;
};

// Never fails. Session start and end are ns since the Unix epoch (0 when
// the record has none).
UnitGraph build_units(std::vector<store::Unit> units, std::uint64_t session_start_ns, std::uint64_t session_end_ns,
                      const IndexStems& index_stems);

// True for Cargo's "compiler-artifact" messages.
bool is_compiler_artifact(const boost::json::value& message);

}  // namespace analyze
