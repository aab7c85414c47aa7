#include "discover/workspace.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "store/store.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace discover {
namespace {

namespace fs = std::filesystem;

bool is_under(const fs::path& path, const fs::path& root) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::vector<std::string> member_ids(const boost::json::value& metadata) {
  std::vector<std::string> ids;
  const auto* members = util::json_member(metadata, "workspace_members");
  if (!members || !members->is_array()) return ids;
  for (const auto& member : members->get_array())
    if (member.is_string()) ids.emplace_back(member.get_string());
  return ids;
}

const boost::json::array* packages(const boost::json::value& metadata) {
  const auto* list = util::json_member(metadata, "packages");
  return list && list->is_array() ? &list->get_array() : nullptr;
}

// The root manifest first, then each member's in the order of `packages`,
// each path once. A document without an absolute root names no root
// manifest: one relative to this process's directory would be another file.
std::vector<fs::path> manifest_list(const boost::json::value& metadata, const fs::path& root,
                                    const std::vector<std::string>& ids) {
  std::vector<fs::path> manifests;
  if (root.is_absolute()) manifests.push_back(root / "Cargo.toml");
  const auto* list = packages(metadata);
  if (!list) return manifests;
  for (const auto& package : *list) {
    std::string id = util::json_str_field(package, "id");
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    const auto* manifest = util::json_member(package, "manifest_path");
    if (!manifest || !manifest->is_string()) continue;
    fs::path path = std::string(manifest->get_string());
    if (std::find(manifests.begin(), manifests.end(), path) == manifests.end()) manifests.push_back(std::move(path));
  }
  return manifests;
}

// A virtual manifest declares no package of its own.
bool is_virtual(const boost::json::value& metadata, const fs::path& root) {
  const auto* list = packages(metadata);
  if (!list) return true;
  std::string root_manifest = (root / "Cargo.toml").string();
  return std::none_of(list->begin(), list->end(), [&](const boost::json::value& package) {
    const auto* manifest = util::json_member(package, "manifest_path");
    return manifest && manifest->is_string() && manifest->get_string() == root_manifest;
  });
}

}  // namespace

std::optional<std::string> file_digest(const fs::path& path) {
  auto hex = util::file_sha256_hex(path);
  if (!hex) return std::nullopt;
  return "sha256:" + hex->substr(0, 32);
}

boost::json::object workspace_fingerprint(const boost::json::value& metadata) {
  std::string root_text = util::json_str_field(metadata, "workspace_root");
  fs::path root = root_text;
  std::vector<std::string> ids = member_ids(metadata);

  boost::json::object digests;
  std::vector<std::string> lines;
  for (const fs::path& manifest : manifest_list(metadata, root, ids)) {
    auto digest = file_digest(manifest);
    if (!digest) continue;
    std::string shown =
        util::os_to_string_lossy(is_under(manifest, root) ? manifest.lexically_relative(root) : manifest);
    lines.push_back(shown + "=" + *digest);
    digests[shown] = *digest;
  }

  boost::json::object record;
  record["id"] = "sha256:" + store::workspace_id(root);
  record["root"] = root_text;
  record["members"] = static_cast<std::uint64_t>(ids.size());
  record["member_ids"] = boost::json::array(ids.begin(), ids.end());
  record["virtual"] = is_virtual(metadata, root);
  record["manifest_digests"] = std::move(digests);
  record["manifest_digest"] = util::short_digest(std::span<const std::string>(lines));
  auto lockfile = root.is_absolute() ? file_digest(root / "Cargo.lock") : std::nullopt;
  record["lockfile_digest"] = lockfile ? boost::json::value(*lockfile) : boost::json::value(nullptr);
  const auto* target = util::json_member(metadata, "target_directory");
  const auto* build = util::json_member(metadata, "build_directory");
  record["target_directory"] = util::text_or_null(util::optional_text(target));
  record["build_directory"] = util::text_or_null(util::optional_text(build && build->is_string() ? build : target));
  return record;
}

}  // namespace discover
