#pragma once
// The run report's `edges`: one record per dependency between two units of
// the run, dependent by dependent in unit order.
//
//   { from (the dependency's unit id), to (the dependent's unit id),
//     kind ("metadata" when the dependent needs only the dependency's
//     metadata, else "link"), confidence ("observed", "inferred"), evidence }

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct Edge {
  std::string from;
  std::string to;
  std::string kind;
  std::string confidence;
  std::string evidence;

  bool operator==(const Edge&) const = default;
};

boost::json::object serialize(const Edge& edge);
boost::json::array serialize(const std::vector<Edge>& edges);

// Texts that are missing or of another type read as ""; an element that is
// no object is an edge that says nothing, and a value that is no list has
// no edges.
Edge parse_edge(const boost::json::value& value);
std::vector<Edge> parse_edges(const boost::json::value& value);

}  // namespace store
