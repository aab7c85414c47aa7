/*
 * Turns the cache's size settings into byte bounds and measures the volume under a path. A setting
 * is empty (no bound), "auto" (a share of the volume clamped between two GiB limits), a percentage
 * of the volume, or a plain byte count. cache_bounds applies this to the maximum size and the
 * minimum free space, and reads the working window. free_space_near measures a path that does not
 * exist yet on the volume of its closest existing ancestor.
 */
#include "space/bounds.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace space {

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// 10% of the volume, at least 10 GiB and at most 100 GiB: a 500 GiB volume gives 50 GiB, and a 50
// GiB volume's 5 GiB is raised to 10 GiB.
constexpr AutoRule kMaxSizeRule{10, 10, 100};
// 5% of the volume between 2 and 20 GiB: a 1000 GiB volume's 50 GiB is cut to 20 GiB.
constexpr AutoRule kMinFreeRule{5, 2, 20};

// A share of the volume's total, the total converted before the product.
std::uint64_t share_of(std::uint64_t total, double percent) {
  return util::saturating_u64(static_cast<double>(total) * percent / 100.0);
}

// A byte count as the settings store it; anything else is no bound.
std::uint64_t byte_count(std::string_view text) {
  return util::parse_integer<std::uint64_t>(text).value_or(UINT64_MAX);
}

}  // namespace

std::uint64_t bound_from_setting(std::string_view text, std::uint64_t volume_total, const AutoRule& rule) {
  if (text.empty()) return UINT64_MAX;
  if (text == "auto") {
    // std::clamp requires lower <= upper, so a rule with its limits reversed stops the program
    // rather than give an undefined result.
    if (rule.lower_gib > rule.upper_gib) std::abort();
    std::uint64_t bytes = share_of(volume_total, rule.percent);
    // A GiB count too large to multiply without wrapping saturates to UINT64_MAX.
    const std::uint64_t lower = rule.lower_gib > UINT64_MAX / kGiB ? UINT64_MAX : rule.lower_gib * kGiB;
    const std::uint64_t upper = rule.upper_gib > UINT64_MAX / kGiB ? UINT64_MAX : rule.upper_gib * kGiB;
    return std::clamp(bytes, lower, upper);
  }
  if (text.back() == '%') {
    while (!text.empty() && text.back() == '%') text.remove_suffix(1);
    double percent = util::parse_real(util::trim(text)).value_or(100.0);
    return share_of(volume_total, percent);
  }
  return byte_count(text);
}

CacheBounds cache_bounds(const config::EffectiveSettings& settings, const VolumeSpace& volume) {
  CacheBounds bounds;
  const std::string window = config::get_text(settings, config::Key::CacheWorkingWindow);
  // "off" leaves the window at 0; any other text must parse, and a failure aborts the program.
  if (window != "off") {
    auto ns = config::parse_duration_setting(window);
    if (!ns) {
      std::fprintf(stderr, "`cache.working-window` is validated on load\n");
      std::abort();
    }
    bounds.working_window_ns = *ns;
  }
  bounds.max_bytes =
      bound_from_setting(config::get_text(settings, config::Key::CacheMaxSize), volume.total, kMaxSizeRule);
  bounds.min_free =
      bound_from_setting(config::get_text(settings, config::Key::CacheMinFree), volume.total, kMinFreeRule);
  return bounds;
}

util::IoResult<std::pair<std::uint64_t, std::uint64_t>> volume_free_and_total(const std::filesystem::path& path) {
  std::error_code ec;
  auto info = std::filesystem::space(path, ec);
  if (ec) return util::io_fail(ec);
  return std::pair<std::uint64_t, std::uint64_t>{info.capacity, info.available};
}

util::Result<VolumeSpace> free_space(const std::filesystem::path& path) {
  auto measured = volume_free_and_total(path);
  if (!measured)
    return util::fail(fmt::format("cannot measure the free space of {}: {}", util::os_to_string_lossy(path),
                                  util::error_text(measured.error())));
  return VolumeSpace{{}, measured->first, measured->second};
}

util::Result<VolumeSpace> free_space_near(const std::filesystem::path& path) {
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    std::error_code ec;
    if (std::filesystem::is_directory(at, ec)) return free_space(at);
    // Stops at a root, whose parent is itself, or at the top of a relative path ("a/b" checks
    // "a/b", then "a"); free_space on the original path then reports the failure.
    if (!at.has_parent_path() || at.parent_path() == at) break;
  }
  return free_space(path);
}

bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = util::file_identity(a);
  auto second = util::file_identity(b);
  // Either identity failing makes the answer false, not an error.
  return first && second && first->volume == second->volume;
}

}  // namespace space
