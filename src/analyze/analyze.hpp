#pragma once
// Build analysis as the commands and the session see it: the analysed report
// of a recorded run, and records with their paths hidden.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"
#include "util/lock.hpp"

namespace analyze {

// The record with the workspace root shown as $WORKSPACE and, while
// `security.redact-path-home` is true, the program's Cargo home, the cache,
// the program home and the user's home as their placeholders. A record moved
// in is changed in place, without a copy.
boost::json::value redact_record_paths(boost::json::value record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings, const util::Layout& layout);
// The same with the user's home `env` names.
boost::json::value redact_record_paths(boost::json::value record,
                                       const std::optional<std::filesystem::path>& workspace_root,
                                       const config::EffectiveSettings& settings, const util::Layout& layout,
                                       const util::Environment& env);

// The stored report of the session, unchanged; otherwise, under the
// workspace's unit-index lock, every earlier session without a report is
// analysed, oldest first, and then this one. The one way to a run report. A
// stored report is read into `storage`.
util::Result<boost::json::value> load_or_analyze_run(const util::Layout& layout, const util::Environment& env,
                                                     const store::WorkspaceStore& store, std::string_view session,
                                                     const config::EffectiveSettings& settings,
                                                     boost::json::storage_ptr storage = {});

// One session's analysis: writes `index/units.json` and `runs/<id>.json` and
// prunes the store. `latest` is true for the newest recorded session, the only
// one whose working tree still tells how it was built. The caller holds the
// unit-index lock.
util::Result<boost::json::value> analyze_session(const util::Layout& layout, const util::Environment& env,
                                                 const store::WorkspaceStore& store, std::string_view session,
                                                 const config::EffectiveSettings& settings, bool latest);

// `index/units.lock`, taken exclusively: every analysis of a workspace and
// every rewrite of its unit index happen under it.
util::Result<util::LockFile> lock_unit_index(const store::WorkspaceStore& store);

}  // namespace analyze
