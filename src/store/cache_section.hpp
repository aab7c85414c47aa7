#pragma once
// The run report's `cache`: what the compiler cache and the artifact cache did
// for the session. It has one of two shapes.
//
// With both sccache snapshots of the session:
//   { <the members of cache::sccache_delta's record, in its order>, state,
//     units: {cacheable, non_cacheable_linking, non_cacheable_incremental},
//     saved_compile_estimate: {kind: "unknown", reason}, artifacts }
// Without them:
//   { provider: "sccache" | null, state, detail, requests, hits, misses,
//     non_cacheable, read_bytes, write_bytes, lookup_time_ns (all null),
//     unavailable: text, artifacts }
//
// `artifacts`: { state, restored, stored, missed, not_cacheable,
//                restore_time_ns, restored_with_foreign_out_dir }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// The artifact cache's outcomes, counted from the session's compile events.
struct ArtifactCacheCounts {
  // The session policy's `cache.artifacts`, handed on unchanged.
  boost::json::value state;
  std::uint64_t restored = 0;
  std::uint64_t stored = 0;
  std::uint64_t missed = 0;
  std::uint64_t not_cacheable = 0;
  std::uint64_t restore_time_ns = 0;
  std::uint64_t restored_with_foreign_out_dir = 0;

  bool operator==(const ArtifactCacheCounts&) const = default;
};

// The executed units by the rule that decided their cacheability. The counts
// are kept as the file holds them: a reader shows each as it is.
struct CacheUnitCounts {
  boost::json::value cacheable;
  boost::json::value non_cacheable_linking;
  boost::json::value non_cacheable_incremental;

  bool operator==(const CacheUnitCounts&) const = default;
};

struct CacheSection {
  // sccache's counters between the session's two snapshots, as the cache
  // module computed them and handed them on; nothing without both snapshots.
  std::optional<boost::json::object> statistics;
  // The policy's `cache.state` and, without statistics, `cache.detail`,
  // handed on unchanged.
  boost::json::value state;
  boost::json::value detail;
  // The compiler cache that served the session ("sccache"), nothing when none
  // did; with statistics it is theirs and written with them.
  std::optional<std::string> provider;
  // Without statistics: why there are none.
  std::string unavailable;
  // With statistics only.
  CacheUnitCounts units;
  ArtifactCacheCounts artifacts;

  // A counter of the statistics; nothing without statistics or when the
  // counter is missing or no unsigned number.
  std::optional<std::uint64_t> counter(std::string_view name) const;
  std::optional<std::uint64_t> hits() const { return counter("hits"); }
  std::optional<std::uint64_t> misses() const { return counter("misses"); }
  std::optional<std::uint64_t> requests() const { return counter("requests"); }
  std::optional<std::uint64_t> non_cacheable() const { return counter("non_cacheable"); }
  std::optional<std::uint64_t> lookup_time_ns() const { return counter("lookup_time_ns"); }
  std::optional<std::uint64_t> write_time_ns() const { return counter("write_time_ns"); }
  // A member of the statistics as they hold it, or null.
  const boost::json::value& statistic(std::string_view name) const;

  bool operator==(const CacheSection&) const = default;
};

boost::json::object serialize(const CacheSection& cache);

// The section has statistics when its `hits` is present and not null; their
// members are then every member but those the analysis adds. Counts that are
// missing or no unsigned number read as 0 (the units' as null when missing),
// texts of another type as "".
CacheSection parse_cache_section(const boost::json::value& value);

}  // namespace store
