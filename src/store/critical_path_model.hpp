#pragma once
// The run report's `critical_path_model`: how far the critical path can be
// trusted, and how it was computed.
//
//   { "completeness": "observed" | "partial", "partial_reasons": [text],
//     "method": text, "note": text }

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct CriticalPathModel {
  std::string completeness;
  // Texts, kept as the file holds them: a reader shows each as it is.
  boost::json::array partial_reasons;
  std::string method;
  std::string note;

  bool operator==(const CriticalPathModel&) const = default;
};

boost::json::object serialize(const CriticalPathModel& model);

// Missing texts read as ""; reasons that are no list read as none.
CriticalPathModel parse_critical_path_model(const boost::json::value& value);

}  // namespace store
