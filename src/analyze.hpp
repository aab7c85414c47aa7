#pragma once
// Build analysis as the session sees it: the analysed report of a recorded
// run. Analysis itself is not built yet; until it is, nothing is analysed and
// the session says so when a setting asks for it.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "config.hpp"
#include "store.hpp"
#include "util/error.hpp"

namespace analyze {

// The run's report, or nothing when this build cannot analyse runs.
util::Result<std::optional<boost::json::value>> load_or_analyze_run(const store::WorkspaceStore& store,
                                                                    std::string_view session,
                                                                    const config::EffectiveSettings& settings);

}  // namespace analyze
