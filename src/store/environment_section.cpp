/*
 * Carries the machine and variables records through unchanged, copying each as raw JSON in both
 * directions, with a missing member read as null.
 */
#include "store/environment_section.hpp"

#include "util/json_fields.hpp"

namespace store {

boost::json::object serialize(const EnvironmentSection& environment) {
  return boost::json::object{{"machine", environment.machine}, {"variables", environment.variables}};
}

EnvironmentSection parse_environment_section(const boost::json::value& value) {
  return {util::copy_or_null(util::member_of(&value, "machine")),
          util::copy_or_null(util::member_of(&value, "variables"))};
}

}  // namespace store
