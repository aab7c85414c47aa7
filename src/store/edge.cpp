#include "store/edge.hpp"

#include <string_view>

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

boost::json::array serialize(const std::vector<Edge>& edges) {
  boost::json::array out;
  out.reserve(edges.size());
  for (const auto& edge : edges) out.emplace_back(serialize(edge));
  return out;
}

Edge parse_edge(const boost::json::value& value) {
  auto text = [&](std::string_view name) { return util::text_or_empty(util::member_of(&value, name)); };
  return {text("from"), text("to"), text("kind"), text("confidence"), text("evidence")};
}

std::vector<Edge> parse_edges(const boost::json::value& value) {
  std::vector<Edge> edges;
  if (const auto* array = value.if_array()) {
    edges.reserve(array->size());
    for (const auto& element : *array) edges.push_back(parse_edge(element));
  }
  return edges;
}

}  // namespace store
