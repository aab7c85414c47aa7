#pragma once
// The run report's `policy`: the policies the session ran under, and the
// incremental-compilation decision the analysis drew from them.
//
//   { workload, fast, incremental,
//     cache: { provider, state, detail, fail } }

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct PolicySection {
  // The session policy's `workload` and `fast`, handed on unchanged.
  boost::json::value workload;
  boost::json::value fast;
  // The incremental and compiler-cache decision as its section computes it;
  // null when it was not computed.
  boost::json::value incremental;
  // The session policy's `cache` members of these names, handed on unchanged.
  struct Cache {
    boost::json::value provider;
    boost::json::value state;
    boost::json::value detail;
    boost::json::value fail;
    bool operator==(const Cache&) const = default;
  } cache;

  bool operator==(const PolicySection&) const = default;
};

boost::json::object serialize(const PolicySection& policy);

// Members that are missing read as null.
PolicySection parse_policy_section(const boost::json::value& value);

}  // namespace store
