#pragma once
// The run report's `workspace`: which workspace the session built, at which
// source revision.
//
//   { id, root, members, member_ids, virtual, manifest_digest,
//     manifest_digests, lockfile_digest, target_directory, build_directory,
//     source_revision, dirty, source }

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct WorkspaceSection {
  // The workspace fingerprint's id, or "sha256:" and the store's id without one.
  boost::json::value id;
  std::optional<std::string> root;
  // The workspace fingerprint's members, handed on unchanged; null without a
  // fingerprint.
  boost::json::value members;
  boost::json::value member_ids;
  boost::json::value is_virtual;
  boost::json::value manifest_digest;
  boost::json::value manifest_digests;
  boost::json::value lockfile_digest;
  std::optional<std::string> target_directory;
  std::optional<std::string> build_directory;
  std::optional<std::string> source_revision;
  // The version-control record's `dirty` and the whole record, handed on.
  boost::json::value dirty;
  boost::json::value source;

  bool operator==(const WorkspaceSection&) const = default;
};

boost::json::object serialize(const WorkspaceSection& workspace);

// Members that are missing read as null; texts of another type as absent.
WorkspaceSection parse_workspace_section(const boost::json::value& value);

}  // namespace store
