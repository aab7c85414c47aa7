/*
 * Expands the session placeholder in a configured report path.
 */
#include "session/report_file.hpp"

namespace session {

std::string expand_session_placeholder(std::string_view report, std::string_view session_id) {
  constexpr std::string_view kPlaceholder = "{session}";
  std::string out;
  // Each pass appends the text before the next "{session}", then the id, and drops both;
  // "r-{session}.json" with id "A" gives "r-A.json".
  for (std::size_t at; (at = report.find(kPlaceholder)) != std::string_view::npos;) {
    out += report.substr(0, at);
    out += session_id;
    report.remove_prefix(at + kPlaceholder.size());
  }
  out += report;
  return out;
}

}  // namespace session
