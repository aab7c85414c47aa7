#pragma once
// Damaged copies of a JSON document, for checking that a reader of it keeps
// to its fallbacks whatever member is missing or of another type.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/json.hpp>

namespace testing_support {

// Calls `visit` with a description and a copy of `document` in which one
// value (the document itself, or a member or array element at any depth) is
// missing, null, or of another type: a text, a negative number, a fraction,
// a boolean, an empty array, an empty object, the largest unsigned number.
inline void for_each_damaged(const boost::json::value& document,
                             const std::function<void(const std::string&, const boost::json::value&)>& visit) {
  const boost::json::value replacements[] = {
      nullptr, "text", -1, 1.5, true, boost::json::array(), boost::json::object(), UINT64_MAX};
  boost::json::value copy = document;
  // `slot` refers into `copy`; each damage is undone before the next one.
  std::function<void(boost::json::value&, const std::string&)> walk = [&](boost::json::value& slot,
                                                                          const std::string& path) {
    if (auto* object = slot.if_object()) {
      for (auto& [name, child] : *object) walk(child, path + "." + std::string(name));
      const boost::json::object whole = *object;
      for (const auto& [name, child] : whole) {
        object->erase(name);
        visit(path + "." + std::string(name) + " missing", copy);
        *object = whole;
      }
    } else if (auto* array = slot.if_array()) {
      for (std::size_t i = 0; i < array->size(); ++i) walk((*array)[i], path + "[" + std::to_string(i) + "]");
    }
    const boost::json::value saved = slot;
    for (const auto& replacement : replacements) {
      slot = replacement;
      visit(path + " = " + boost::json::serialize(replacement), copy);
    }
    slot = saved;
  };
  walk(copy, "");
}

}  // namespace testing_support
