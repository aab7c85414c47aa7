/*
 * Reads back a session's event directory. Every ".json" file is parsed, and the events are then
 * counted, or filtered by whether their "cache.result" is the string "hit".
 */
#include "session/events.hpp"

#include "util/json.hpp"

namespace session {

bool is_cache_hit_event(const boost::json::value& event) {
  // A missing field or a non-string value counts as no hit.
  const auto* result = util::json_path(event, "cache.result");
  return result && result->is_string() && result->get_string() == "hit";
}

EventCounts count_event_files(const std::filesystem::path& event_dir) {
  EventCounts counts;
  for (const auto& event : read_json_entries(event_dir)) {
    ++counts.events;
    if (is_cache_hit_event(event)) ++counts.hits;
    const auto* foreign = util::json_path(event, "cache.foreign_out_dir");
    // Counted for any event with a string "cache.foreign_out_dir", whether or not it was a hit.
    if (foreign && foreign->is_string()) ++counts.foreign_out_dir;
  }
  return counts;
}

std::vector<boost::json::value> read_json_entries(const std::filesystem::path& dir) {
  std::vector<boost::json::value> values;
  std::error_code ec;
  // The error-code form never throws. A missing or unreadable directory yields an empty list, and
  // an error while advancing stops the scan early. Files come in directory order.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The extension check is exact, so "x.JSON" is skipped.
    if (it->path().extension() != ".json") continue;
    if (auto value = util::read_json_file(it->path())) values.push_back(std::move(*value));
  }
  return values;
}

std::vector<boost::json::value> cache_hit_events(const std::filesystem::path& event_dir) {
  std::vector<boost::json::value> hits;
  for (auto& event : read_json_entries(event_dir))
    if (is_cache_hit_event(event)) hits.push_back(std::move(event));
  return hits;
}

}  // namespace session
