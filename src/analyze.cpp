#include "analyze.hpp"

namespace analyze {

util::Result<std::optional<boost::json::value>> load_or_analyze_run(const store::WorkspaceStore&, std::string_view,
                                                                    const config::EffectiveSettings&) {
  return std::nullopt;
}

}  // namespace analyze
