#pragma once
// One entry of the cache as the classification finds it, and the files with
// several links that entries share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "space/kinds.hpp"

namespace space {

struct FileKey {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const noexcept;
};

// A file with several links, as one entry holds it.
struct SharedFile {
  FileKey key;
  std::uint64_t bytes = 0;
  std::uint64_t links_here = 0;  // how many of its links lie inside the entry
  std::uint64_t link_count = 0;  // the file's number of links
};

struct CacheEntry {
  std::filesystem::path path;
  std::vector<std::filesystem::path> extra_paths;  // go and count with it
  std::vector<SharedFile> shared_files;
  std::optional<std::string> reason;               // why nothing can use it: garbage
  std::optional<std::filesystem::path> workspace;  // a build directory's live workspace
  std::optional<std::string> held_by;              // filled by the collection
  std::uint64_t last_used_ns = 0;
  std::uint64_t bytes = 0;           // files with one link, and the extra paths
  std::uint64_t snapshot_bytes = 0;  // of those, what the newest snapshot holds
  StorageKind kind{};

  std::uint64_t total_bytes() const;  // bytes plus every shared file's bytes
};

struct LinkedFile {
  std::uint64_t bytes = 0;
  std::uint64_t links_left = 0;      // links in entries not yet removed
  std::uint64_t links_in_cache = 0;  // links found in the cache
  std::uint64_t link_count = 0;      // the file's number of links
  bool in_snapshot = false;
  bool all_links_in_cache() const { return links_in_cache >= link_count; }
};

using LinkedFileTable = std::unordered_map<FileKey, LinkedFile, FileKeyHash>;

struct ClassifiedCache {
  std::vector<CacheEntry> entries;
  LinkedFileTable linked;
};

// The process a `tmp/` entry is the work of, by its name ("install-<pid>",
// "<content>-<pid>", "discard-<pid>-<name>"); nothing for other names.
std::optional<std::uint32_t> tmp_entry_owner(std::string_view name);

// Every entry of the cache directory, in walk order. Never fails.
ClassifiedCache classify_entries(const std::filesystem::path& cache_dir, std::uint64_t now_ns);
// Each entry's own bytes, plus each linked file once.
std::uint64_t classified_bytes(const ClassifiedCache& classified);

// Full paths of a directory's entries, by name byte order; empty when it
// cannot be read.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& dir);
// `base / relative` when each directory from `base` down to it is a real
// directory, no link among them; `base` itself may be one (a cache the user
// put on another disk).
std::optional<std::filesystem::path> own_dir(const std::filesystem::path& base, const std::filesystem::path& relative);
// The same listing for a directory of the cache's or Cargo's own layout
// (`relative` below `base`): nothing when a link stands on the way, so that
// nothing behind it is ever listed for removal.
std::vector<std::filesystem::path> list_own_dir_sorted(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative);
// The same for a directory found inside one that was listed: nothing when
// it is a link, so that what is removed below it stays where it was found.
std::vector<std::filesystem::path> list_subdir_sorted(const std::filesystem::path& dir);
// Adds the tree's bytes to the entry, links never followed: files with one
// link to `bytes`, files with several to `shared_files`, so that each is
// counted once however many entries reach it.
void measure_tree(const std::filesystem::path& path, CacheEntry& entry);
// Measures the path into a new entry (adding the extra paths' sizes) and
// appends it.
void add_entry(std::vector<CacheEntry>& entries, StorageKind kind, const std::filesystem::path& path,
               std::vector<std::filesystem::path> extra_paths, std::uint64_t last_used_ns,
               std::optional<std::string> reason, std::optional<std::filesystem::path> workspace);

}  // namespace space
