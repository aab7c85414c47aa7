#include "inventory/measure.hpp"

#include <utility>

#include "platform/fs.hpp"
#include "util/paths.hpp"

namespace inventory {

namespace fs = std::filesystem;

boost::json::object file_counts_json(std::uint64_t files, std::uint64_t logical_bytes, std::uint64_t allocated_bytes) {
  boost::json::object counts;
  counts["files"] = files;
  counts["logical_bytes"] = logical_bytes;
  counts["allocated_bytes"] = allocated_bytes;
  return counts;
}

std::optional<boost::json::object> measure_tree(const fs::path& root, std::string_view category) {
  auto root_stat = platform::stat_path(root, true);
  if (!root_stat || !root_stat->directory) return std::nullopt;
  std::uint64_t files = 0, bytes = 0, unreadable = 0;
  std::uint64_t unlisted =
      platform::walk_tree(root, [&](std::string_view, const util::IoResult<platform::FileStat>& st) {
        if (!st) {
          ++unreadable;
          return false;
        }
        if (st->directory) return true;
        ++files;
        bytes += st->size;
        return false;
      });
  unreadable += unlisted;
  boost::json::object entry = file_counts_json(files, bytes, bytes);
  entry["category"] = category;
  entry["root"] = util::os_to_string_lossy(root);
  entry["complete"] = unreadable == 0;
  return entry;
}

std::optional<fs::path> compiler_cache_dir(const std::optional<std::string>& sccache_dir_var,
                                           const std::optional<std::string>& home_var,
                                           const std::optional<std::string>& userprofile_var) {
  if (sccache_dir_var) return fs::path(*sccache_dir_var);
  const auto& home = home_var ? home_var : userprofile_var;
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / ".cache/sccache";
}

std::vector<boost::json::object> container_caches(const fs::path& program_home,
                                                  const std::optional<fs::path>& compiler_cache) {
  std::vector<boost::json::object> caches;
  auto add = [&](const fs::path& dir, std::string_view category) {
    if (auto entry = measure_tree(dir, category)) caches.push_back(std::move(*entry));
  };
  if (compiler_cache) add(*compiler_cache, "compiler-cache");
  add(program_home / "cargo" / "registry", "cargo-registry-cache");
  add(program_home / "cargo" / "git", "cargo-git-cache");
  return caches;
}

}  // namespace inventory
