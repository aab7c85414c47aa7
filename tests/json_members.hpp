#pragma once
// The names of a JSON object's members, in the order they stand: what a
// test compares with the member order a record's readers rely on.

#include <string>
#include <vector>

#include <boost/json.hpp>

namespace testing_support {

inline std::vector<std::string> member_names(const boost::json::object& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object) names.emplace_back(name);
  return names;
}

}  // namespace testing_support
