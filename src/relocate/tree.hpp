#pragma once
// The walks of a move over the cache's tree: the copy across volumes, the
// re-pointing of links into the old place, the renames into an existing
// directory, and the removal of a tree only when it is the cache's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"
#include "util/error.hpp"

namespace relocate {

// The file a cache root carries so that a move or its recovery deletes only
// a tree that is the cache's own.
inline constexpr std::string_view kOwnedMarker = ".zelko-owned";

// The forms under which the old cache was reachable: as recorded, then its
// canonical form when that differs.
std::vector<std::filesystem::path> old_roots_of(const std::filesystem::path& from);

struct CopyState {
  std::vector<std::filesystem::path> old_roots;
  std::filesystem::path new_root;
  // (volume, index) of a file with several links → its first copy.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::filesystem::path> linked;
  // Source volume → what copying its files to the new root has shown to work.
  std::map<std::uint64_t, platform::CopyRoute> routes;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  std::function<void(std::uint64_t bytes, std::uint64_t total)> on_copied;
};

// Copies a tree keeping hard-link groups as one file, links (re-pointed out
// of the old roots), permissions and last-write times; errors read "{}: {}"
// (the path that failed, the error): the copy's path when making or writing
// it failed, a full or read-only target say, the source's when reading it did.
util::Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst, CopyState& state);
// Points the links under `dir` that lead into an old root at the same place
// under the new root.
util::Result<void> repoint_links(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& old_roots,
                                 const std::filesystem::path& new_root);
// Deletes `dir` with everything in it (`dir` itself stays with `keep_dir`,
// and a mount point stays empty), only when it is empty or carries the
// cache's marker, and never `/`, the home, or an ancestor of the home or of
// `other`; a missing `dir` is fine. Links inside go as links, never followed.
util::Result<void> remove_owned_tree(const std::filesystem::path& dir, const std::filesystem::path& home,
                                     const std::filesystem::path& other, bool keep_dir);

// Renames each entry of `from` into the directory `to` on the same volume,
// never over one that is there, the marker first; errors read "{}: {}" (a
// path, the error). When the first rename finds another volume after all (a
// bind mount reports its file system's), nothing has moved and `across` is
// set.
util::Result<void> move_entries(const std::filesystem::path& from, const std::filesystem::path& to, bool& across);

}  // namespace relocate
