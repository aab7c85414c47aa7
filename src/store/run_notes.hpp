#pragma once
// The run report's `unavailable`: why a member of the report is missing or
// only partial, one sentence per note key ("artifacts",
// "metrics.units_fresh"), in the order the analysis noted them.
//
//   { KEY: text, ... }

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct RunNotes {
  // Kept as the file holds them: a reader shows a note that is no text as it
  // is.
  std::vector<std::pair<std::string, boost::json::value>> notes;

  // Notes `key`; a key noted before keeps its place and takes the new text.
  void set(std::string_view key, std::string_view text);
  // The note of `key` when it is a text, or nothing.
  std::optional<std::string> find(std::string_view key) const;

  bool operator==(const RunNotes&) const = default;
};

boost::json::object serialize(const RunNotes& notes);

// A value that is no object reads as no notes.
RunNotes parse_run_notes(const boost::json::value& value);

}  // namespace store
