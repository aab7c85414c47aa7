#include "active_sessions.hpp"

#include <boost/json/object.hpp>

#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace session {

namespace fs = std::filesystem;

std::optional<fs::path> write_active_marker(const util::Layout& layout, std::string_view session_id,
                                            const std::optional<fs::path>& workspace_root, const fs::path& cwd) {
  fs::path dir = layout.active();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  boost::json::object marker;
  marker["session"] = session_id;
  marker["pid"] = static_cast<std::uint64_t>(platform::current_pid());
  if (workspace_root)
    marker["workspace_root"] = util::os_to_string_lossy(util::canonical_or_given(*workspace_root));
  else
    marker["workspace_root"] = nullptr;
  marker["cwd"] = util::os_to_string_lossy(cwd);
  marker["started_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  fs::path path = dir / (std::string(session_id) + ".json");
  if (!util::write_file_atomic(path, util::json_compact(marker), false)) return std::nullopt;
  return path;
}

bool marker_process_running(const boost::json::value& marker) {
  auto pid = util::json_u64_field(marker, "pid");
  if (!pid) return false;
  auto low = static_cast<std::uint32_t>(*pid & 0xFFFFFFFFu);
  return low != 0 && platform::is_process_running(low);
}

std::vector<boost::json::value> live_sessions(const util::Layout& layout) {
  std::vector<boost::json::value> live;
  std::error_code ec;
  for (fs::directory_iterator it(layout.active(), ec), end; !ec && it != end; it.increment(ec)) {
    auto marker = util::read_json_file(it->path());
    if (marker && marker_process_running(*marker)) {
      live.push_back(std::move(*marker));
      continue;
    }
    // Deleted as a file: a directory stays.
    std::error_code ignored;
    if (!it->is_directory(ignored)) fs::remove(it->path(), ignored);
  }
  return live;
}

}  // namespace session
