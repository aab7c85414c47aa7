/*
 * Writes and reads the critical-path model record, whose three texts and list of partial reasons
 * map one to one onto JSON members of the same names.
 */
#include "store/critical_path_model.hpp"

#include "util/json_fields.hpp"

namespace store {

boost::json::object serialize(const CriticalPathModel& model) {
  return boost::json::object{{"completeness", model.completeness},
                             {"partial_reasons", model.partial_reasons},
                             {"method", model.method},
                             {"note", model.note}};
}

CriticalPathModel parse_critical_path_model(const boost::json::value& value) {
  CriticalPathModel model;
  model.completeness = util::text_or_empty(util::member_of(&value, "completeness"));
  // The reasons array is copied whole without checking its elements, so an entry that is no text
  // survives as the file held it; any value other than an array leaves the list empty.
  if (const auto* reasons = util::member_of(&value, "partial_reasons"); reasons && reasons->is_array())
    model.partial_reasons = reasons->get_array();
  model.method = util::text_or_empty(util::member_of(&value, "method"));
  model.note = util::text_or_empty(util::member_of(&value, "note"));
  return model;
}

}  // namespace store
