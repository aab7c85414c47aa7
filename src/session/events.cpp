#include "session.hpp"
#include "util/json.hpp"

namespace session {

bool is_cache_hit_event(const boost::json::value& event) {
  const auto* result = util::json_path(event, "cache.result");
  return result && result->is_string() && result->get_string() == "hit";
}

}  // namespace session
