#pragma once
// The cache's bounds, from its settings and the size of its volume, and the
// measurement of a volume.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"

namespace space {

struct CacheBounds {
  std::uint64_t max_bytes = 0;  // UINT64_MAX: no limit
  std::uint64_t min_free = 0;
  std::uint64_t working_window_ns = 0;  // 0: "off"
};

struct VolumeSpace {
  std::vector<std::uint64_t> snapshots;  // times of the volume's snapshots; none here
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct AutoRule {
  double percent = 0;
  std::uint64_t lower_gib = 0;
  std::uint64_t upper_gib = 0;
};

CacheBounds cache_bounds(const config::EffectiveSettings& settings, const VolumeSpace& volume);
std::uint64_t bound_from_setting(std::string_view text, std::uint64_t volume_total, const AutoRule& rule);

// "cannot measure the free space of {}: {}" on failure.
util::Result<VolumeSpace> free_space(const std::filesystem::path& path);
// The volume of the nearest existing directory on the path.
util::Result<VolumeSpace> free_space_near(const std::filesystem::path& path);
// (total, free to the caller).
util::IoResult<std::pair<std::uint64_t, std::uint64_t>> volume_free_and_total(const std::filesystem::path& path);
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace space
