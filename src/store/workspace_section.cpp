/*
 * Writes and reads the run report's workspace section. Both directions walk the six handed-on
 * members through `each_fingerprint_member`, so names and order always match between `root` and
 * `target_directory`. Text members become null when absent on write and absent when not text on
 * read; every other member is copied as a JSON value.
 */
#include "store/workspace_section.hpp"

#include <string_view>

#include "util/json_fields.hpp"

namespace store {
namespace {

// The members handed on unchanged, in their order after `root`; both
// directions walk them.
template <class Workspace, class Visit>
void each_fingerprint_member(Workspace& w, Visit&& visit) {
  visit("members", w.members);
  visit("member_ids", w.member_ids);
  // The stored name is "virtual", while the struct member is `is_virtual`.
  visit("virtual", w.is_virtual);
  visit("manifest_digest", w.manifest_digest);
  visit("manifest_digests", w.manifest_digests);
  visit("lockfile_digest", w.lockfile_digest);
}

}  // namespace

boost::json::object serialize(const WorkspaceSection& workspace) {
  boost::json::object out;
  out["id"] = workspace.id;
  out["root"] = util::text_or_null(workspace.root);
  // Here `workspace` is const, so the visitor receives const values; the parser's visitor takes
  // mutable references and assigns to them.
  each_fingerprint_member(workspace,
                          [&](std::string_view name, const boost::json::value& member) { out[name] = member; });
  out["target_directory"] = util::text_or_null(workspace.target_directory);
  out["build_directory"] = util::text_or_null(workspace.build_directory);
  out["source_revision"] = util::text_or_null(workspace.source_revision);
  out["dirty"] = workspace.dirty;
  out["source"] = workspace.source;
  return out;
}

WorkspaceSection parse_workspace_section(const boost::json::value& value) {
  WorkspaceSection workspace;
  auto copy = [&](std::string_view name) { return util::copy_or_null(util::member_of(&value, name)); };
  auto text = [&](std::string_view name) { return util::optional_text(util::member_of(&value, name)); };
  workspace.id = copy("id");
  workspace.root = text("root");
  // Each handed-on member that is missing reads as null, per `copy_or_null`.
  each_fingerprint_member(workspace, [&](std::string_view name, boost::json::value& member) { member = copy(name); });
  workspace.target_directory = text("target_directory");
  workspace.build_directory = text("build_directory");
  workspace.source_revision = text("source_revision");
  workspace.dirty = copy("dirty");
  workspace.source = copy("source");
  return workspace;
}

}  // namespace store
