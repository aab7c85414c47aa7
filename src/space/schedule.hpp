#pragma once
// When the cache is collected: before a Cargo command when the disk is
// nearly full, and in the background after one when a collection is due.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "space/bounds.hpp"
#include "space/collect.hpp"
#include "util/error.hpp"

namespace space {

// `<cache>/gc.lock`: held, exclusively, by the process that collects.
std::filesystem::path gc_lock_path(const std::filesystem::path& cache_dir);

bool collection_due(const std::filesystem::path& cache_dir, const CacheBounds& bounds, const VolumeSpace& volume,
                    std::uint64_t now_ns);
std::uint64_t expected_free_bytes(const std::filesystem::path& cache_dir, const VolumeSpace& volume,
                                  std::uint64_t now_ns);
// A cache that has no area yet and no usage record gets its first record,
// so that the first command does not find a collection due; the next one
// does, as without a record, until a collection counts the cache. Failures
// are ignored. The collection before a command does this first too.
void record_first_usage_if_new(const std::filesystem::path& cache_dir);
// Nothing when no collection ran; else the collector's outcome.
std::optional<util::Result<CollectionOutcome>> collect_if_disk_nearly_full(const config::EffectiveSettings& settings,
                                                                           const std::filesystem::path& cache_dir);
std::optional<util::Result<CollectionOutcome>> collect_if_disk_nearly_full(const config::EffectiveSettings& settings,
                                                                           const std::filesystem::path& cache_dir,
                                                                           const util::Environment& env);
// True when a background collection was started.
util::Result<bool> start_background_gc_if_due(const config::EffectiveSettings& settings,
                                              const std::filesystem::path& cache_dir,
                                              const std::filesystem::path& program);
// Another process holds `<cache>/gc.lock`.
bool collection_running(const std::filesystem::path& cache_dir);

}  // namespace space
