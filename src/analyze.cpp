#include "analyze.hpp"

#include "relocate.hpp"
#include "util/redact.hpp"

namespace analyze {

boost::json::value redact_record_paths(const boost::json::value& record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings) {
  bool home_rules = config::get_bool(settings, "security.redact-path-home");
  std::filesystem::path cache_dir;
  // Without a cache directory there is no cache prefix to hide; the other
  // placeholders still apply. The command opened the cache before: no move
  // can be waited for here.
  if (home_rules)
    if (auto cache = relocate::resolved_cache_dir({})) cache_dir = cache->dir;
  return util::redact_json_value(record, util::path_redaction_rules(workspace_root, home_rules, cache_dir));
}

util::Result<std::optional<boost::json::value>> load_or_analyze_run(const store::WorkspaceStore&, std::string_view,
                                                                    const config::EffectiveSettings&) {
  return std::nullopt;
}

}  // namespace analyze
