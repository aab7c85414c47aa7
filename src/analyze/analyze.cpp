#include "analyze/analyze.hpp"

#include "util/redact.hpp"

namespace analyze {

boost::json::value redact_record_paths(boost::json::value record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings, const util::Layout& layout) {
  return redact_record_paths(std::move(record), workspace_root, settings, layout, util::process_environment());
}

boost::json::value redact_record_paths(boost::json::value record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings, const util::Layout& layout,
                                       const util::Environment& env) {
  bool home_rules = config::get_bool(settings, config::Key::SecurityRedactPathHome);
  util::redact_json_in_place(record, util::path_redaction_rules(workspace_root, home_rules, layout, env));
  return record;
}

}  // namespace analyze
