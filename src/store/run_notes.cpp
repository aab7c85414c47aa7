/*
 * Keeps the report's notes as an ordered list of key and JSON value pairs, so serialize and
 * parse_run_notes preserve both the stored order and any notes that are not text.
 */
#include "store/run_notes.hpp"

#include <algorithm>

#include "util/json_fields.hpp"

namespace store {

void RunNotes::set(std::string_view key, std::string_view text) {
  // Linear search on the key. The first match is overwritten in place, so set never adds a second
  // entry for a key.
  auto found = std::find_if(notes.begin(), notes.end(), [&](const auto& note) { return note.first == key; });
  if (found != notes.end())
    found->second = text;
  else
    notes.emplace_back(key, boost::json::value(text));
}

std::optional<std::string> RunNotes::find(std::string_view key) const {
  for (const auto& [name, text] : notes)
    if (name == key) return util::optional_text(&text);
  return std::nullopt;
}

boost::json::object serialize(const RunNotes& notes) {
  boost::json::object out;
  for (const auto& [key, text] : notes.notes) out[key] = text;
  return out;
}

RunNotes parse_run_notes(const boost::json::value& value) {
  RunNotes notes;
  if (const auto* object = value.if_object())
    for (const auto& [key, text] : *object) notes.notes.emplace_back(key, text);
  return notes;
}

}  // namespace store
