/*
 * Converts dependency edges between units to and from JSON objects of five text members, with edge
 * lists handled by the shared list helpers.
 */
#include "store/edge.hpp"

#include <string_view>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

boost::json::object serialize(const Edge& edge) {
  boost::json::object out;
  out["from"] = edge.from;
  out["to"] = edge.to;
  out["kind"] = edge.kind;
  out["confidence"] = edge.confidence;
  out["evidence"] = edge.evidence;
  return out;
}

boost::json::array serialize(const std::vector<Edge>& edges) { return serialize_list(edges); }

Edge parse_edge(const boost::json::value& value) {
  auto text = [&](std::string_view name) { return util::text_or_empty(util::member_of(&value, name)); };
  // The brace order must match the struct: from, to, kind, confidence, evidence. Swapping from and
  // to here would reverse every dependency without any error.
  return {text("from"), text("to"), text("kind"), text("confidence"), text("evidence")};
}

std::vector<Edge> parse_edges(const boost::json::value& value) { return parse_list(value, parse_edge); }

}  // namespace store
