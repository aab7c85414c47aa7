#pragma once
// The collection of the cache: what goes, against the bounds, and its record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "space/bounds.hpp"
#include "space/downloads.hpp"
#include "space/entry.hpp"
#include "space/kinds.hpp"
#include "util/error.hpp"

namespace space {

struct RemovalReason {
  enum class Class : std::uint8_t { NothingCouldUseIt = 0, BoundsNeededRoom = 1, Cargo = 2 };
  Class what = Class::NothingCouldUseIt;
  std::string text;             // the classification's reason, or Cargo's text
  std::uint64_t idle_ns = 0;    // for the bounds
};

// "nothing could use it", "the bounds needed room", "Cargo".
std::string_view removal_class_text(RemovalReason::Class what);
std::string fmt_removal_reason(const RemovalReason& reason);

struct RemovedEntry {
  RemovalReason reason;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  StorageKind kind{};
};

struct LeftEntry {
  std::string why;
  std::optional<std::filesystem::path> path;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  StorageKind kind{};
};

struct CollectionOutcome {
  std::optional<std::uint64_t> window_ends_ns;
  std::vector<RemovedEntry> removed;
  std::vector<LeftEntry> left;
  std::optional<std::string> cargo_left;
  std::optional<std::string> failed;
  std::uint64_t before_bytes = 0;
  std::uint64_t after_bytes = 0;
  std::uint64_t free_counted = 0;
  std::uint64_t kept_by_snapshots = 0;
  bool deadline_reached = false;
  bool unmet = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// The caller holds `<cache>/gc.lock`.
util::Result<CollectionOutcome> collect(const std::filesystem::path& cache_dir,
                                        const std::optional<DownloadsCargo>& downloads, const CacheBounds& bounds,
                                        std::optional<std::uint64_t> target_bytes, bool dry_run,
                                        std::optional<Deadline> deadline);

void note_left(std::vector<LeftEntry>& left, const CacheEntry& entry, std::string reason, std::string_view class_text);
void note_failure(CollectionOutcome& outcome, std::string_view text);
boost::json::object left_entry_json(const LeftEntry& left);

}  // namespace space
