#include "analyze.hpp"

#include "relocate.hpp"
#include "util/home.hpp"
#include "util/layout.hpp"
#include "util/redact.hpp"

namespace analyze {

boost::json::value redact_record_paths(const boost::json::value& record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings) {
  bool home_rules = config::get_bool(settings, "security.redact-path-home");
  util::Layout layout{.home = util::home_dir()};
  if (home_rules)
    if (auto cache = relocate::resolved_cache_dir()) layout.cache = cache->dir;
  return util::redact_json_value(record, util::path_redaction_rules(workspace_root, home_rules, layout));
}

util::Result<std::optional<boost::json::value>> load_or_analyze_run(const store::WorkspaceStore&, std::string_view,
                                                                    const config::EffectiveSettings&) {
  return std::nullopt;
}

}  // namespace analyze
