#include "session.hpp"
#include "session/support.hpp"
#include "util/json.hpp"

namespace session {

bool is_cache_hit_event(const boost::json::value& event) {
  const auto* result = util::json_path(event, "cache.result");
  return result && result->is_string() && result->get_string() == "hit";
}

EventCounts count_event_files(const std::filesystem::path& event_dir) {
  EventCounts counts;
  for (const auto& event : read_json_entries(event_dir)) {
    ++counts.events;
    if (is_cache_hit_event(event)) ++counts.hits;
    const auto* foreign = util::json_path(event, "cache.foreign_out_dir");
    if (foreign && foreign->is_string()) ++counts.foreign_out_dir;
  }
  return counts;
}

}  // namespace session
