/*
 * Turns critical-path steps into JSON objects and back, writing and reading the same six keys for
 * each step. Whole paths go through the shared serialize_list and parse_list helpers, so the
 * single-step functions are the only place the key names live.
 */
#include "store/critical_path.hpp"

#include <string_view>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

boost::json::object serialize(const CriticalPathStep& step) {
  boost::json::object out;
  out["unit_id"] = step.unit_id;
  out["package"] = step.package;
  out["kind"] = step.kind;
  out["freshness"] = step.freshness;
  // An unmeasured duration is written as null rather than left out, so every step carries all six
  // keys.
  out["duration_ns"] = util::number_or_null(step.duration_ns);
  out["edge_confidence"] = step.edge_confidence;
  return out;
}

boost::json::array serialize(const std::vector<CriticalPathStep>& path) { return serialize_list(path); }

CriticalPathStep parse_critical_path_step(const boost::json::value& value) {
  // Each text is looked up on the value itself, so an element that is no object still yields a
  // step whose texts are all empty.
  auto text = [&](std::string_view name) { return util::text_or_empty(util::member_of(&value, name)); };
  // Brace initialization fills the fields in declaration order, so this list must follow the
  // member order of CriticalPathStep.
  return {text("unit_id"),
          text("package"),
          text("kind"),
          text("freshness"),
          util::unsigned_of(util::member_of(&value, "duration_ns")),
          text("edge_confidence")};
}

std::vector<CriticalPathStep> parse_critical_path(const boost::json::value& value) {
  return parse_list(value, parse_critical_path_step);
}

}  // namespace store
