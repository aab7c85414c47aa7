#pragma once
// The file patches `fix` proposes: one builder, given what to edit in which
// file, that reads the file, edits it and diffs the two contents.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "store/recommendations.hpp"
#include "util/error.hpp"

namespace remedy {

struct PatchInstance {
  std::string file;  // relative to the workspace root; also the diff's label
  // The edit of the whole text (remedy::set_toml_key once or more).
  std::function<util::Result<std::string>(std::string_view)> edit;
  std::string klass;  // "safe" or "review_required"
  std::string summary;
  bool applicable = false;
  std::string apply_note;
};

// `incremental.<workload> = <value>` in the workspace's .zelko/config.toml.
PatchInstance workspace_config_patch(std::string workload, std::string value, std::string summary);
// Line tables for workspace crates and no debug info for dependencies in
// the dev profile of Cargo.toml.
PatchInstance cargo_toml_debuginfo_patch();

// A patch record, a not-needed record, or (when the file cannot be read,
// edited or compared) a guidance-only record. Never fails.
boost::json::value patch_preview(const store::Recommendation& recommendation,
                                 const std::filesystem::path& workspace_root, const PatchInstance& instance);

}  // namespace remedy
