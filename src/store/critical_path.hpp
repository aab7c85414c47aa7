#pragma once
// The run report's `critical_path`: the units of the longest chain of the
// build, first unit first, one record each:
//
//   { unit_id, package ("name@version"), kind, freshness,
//     duration_ns (null when unmeasured), edge_confidence }

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct CriticalPathStep {
  std::string unit_id;
  std::string package;
  std::string kind;
  std::string freshness;
  std::optional<std::uint64_t> duration_ns;
  // How the edge into this unit is known ("observed", "modeled").
  std::string edge_confidence;

  bool operator==(const CriticalPathStep&) const = default;
};

boost::json::object serialize(const CriticalPathStep& step);
boost::json::array serialize(const std::vector<CriticalPathStep>& path);

// Texts that are missing or of another type read as "", a duration that is
// no unsigned number as unmeasured; an element that is no object is a step
// that says nothing, and a path that is no list has no steps.
CriticalPathStep parse_critical_path_step(const boost::json::value& value);
std::vector<CriticalPathStep> parse_critical_path(const boost::json::value& value);

}  // namespace store
