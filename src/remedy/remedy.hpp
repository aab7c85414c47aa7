#pragma once
// `zelko fix`: a run's recommendations turned into previewed remediations,
// file patches stored with their exact before and after content, applied
// only as previewed and verified, and rolled back byte for byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "store/recommendations.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace remedy {

// One record per recommendation of the run (only `requested_id` when given),
// in the run's order. Writes nothing.
util::Result<std::vector<boost::json::value>> preview_remediations(
    const boost::json::value& report, const std::filesystem::path& workspace_root,
    const std::optional<std::string>& requested_id, const std::optional<std::string>& requested_alternative);

// Stores the records that have an id (patches), each with the workspace root
// and the time; a record it replaces keeps its history.
util::Result<void> store_preview(const store::WorkspaceStore& store, const std::filesystem::path& workspace_root,
                                 const std::vector<boost::json::value>& records);

bool recommendation_id_matches(const std::optional<std::string>& requested_id,
                               const store::Recommendation& recommendation);
std::vector<std::string> alternative_ids(const std::vector<store::RecommendationAlternative>& alternatives);

struct ApplyOutcome {
  boost::json::value record;
  // Settings the change does not decide because another source overrides
  // them, one sentence each, for the command to show.
  std::vector<std::string> warnings;
};

// `user_config` is the home's config.toml, read with the workspace's file
// when the result is verified; `command_dir` is where the command runs, whose
// settings show whether something there overrides the change.
util::Result<ApplyOutcome> apply_remediation(const store::WorkspaceStore& store, std::string_view id,
                                             const std::filesystem::path& command_dir,
                                             const std::filesystem::path& user_config);
// The same with the ZELKO_ variables of `env`.
util::Result<ApplyOutcome> apply_remediation(const store::WorkspaceStore& store, std::string_view id,
                                             const std::filesystem::path& command_dir,
                                             const std::filesystem::path& user_config, const util::Environment& env);
util::Result<boost::json::value> rollback_remediation(const store::WorkspaceStore& store, std::string_view id);

// Puts the file back to the record's preimage, or removes it when it did
// not exist.
util::Result<void> restore_preimage(const std::filesystem::path& file, const boost::json::value& record);

// The SHA-256 of the file's bytes; nothing when it does not exist.
util::Result<std::optional<std::string>> file_sha256(const std::filesystem::path& path);

}  // namespace remedy
