#pragma once
// The run report's `environment`: the machine the analysis ran on and the
// session's environment variables.
//
//   { machine, variables }

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct EnvironmentSection {
  // The machine record, handed on as discovery gave it.
  boost::json::value machine;
  // The session record's `env`, handed on unchanged.
  boost::json::value variables;

  bool operator==(const EnvironmentSection&) const = default;
};

boost::json::object serialize(const EnvironmentSection& environment);

// Members that are missing read as null.
EnvironmentSection parse_environment_section(const boost::json::value& value);

}  // namespace store
