#pragma once
// Remediation records: where a stored one lives, and the guidance-only
// record that stands in when no file change can be offered.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "store/recommendations.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/lock.hpp"

namespace remedy {

// `<store>/remediations/<id>.json`; nothing for an id that is empty or holds
// "/", "\" or ":", which names no record.
std::optional<std::filesystem::path> record_path(const store::WorkspaceStore& store, std::string_view id);

// The file a stored record patches: its `workspace_root` joined with its `file`.
std::filesystem::path patched_file(const boost::json::value& record);

// Writes a stored record durably. It copies the patched file's content, so
// it is no more readable than that file: read and write for the owner, and
// only the read bits the file gives its group and others.
util::Result<void> write_record(const std::filesystem::path& path, const boost::json::value& record);

// Held while records are read and replaced, so that previews, applies and
// rollbacks of one workspace never interleave.
util::Result<util::LockFile> lock_records(const store::WorkspaceStore& store);

// A record that tells the user what to do by hand.
boost::json::value guidance_record(const store::Recommendation& recommendation, std::string_view text);

}  // namespace remedy
