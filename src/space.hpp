#pragma once
// Storage management: what the rest of the program asks of the cache's
// volume and of its collections.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "util/error.hpp"

namespace space {

// True when another process is collecting: `<cache>/gc.lock` exists and is held.
bool collection_running(const std::filesystem::path& cache_dir);

struct VolumeSpace {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
// The free and total bytes of the volume that holds the path.
util::Result<VolumeSpace> free_space(const std::filesystem::path& path);

// `<cache>/usage.json` when it reads as a usage record; nothing otherwise.
std::optional<boost::json::value> read_usage_json(const std::filesystem::path& cache_dir);

// Starts a collection of the cache in the background when one is due; an
// error text when that could not be checked. Collections are not built yet,
// so nothing is ever due.
std::optional<std::string> start_background_gc_if_due(const config::EffectiveSettings& settings,
                                                      const std::filesystem::path& program);

}  // namespace space
