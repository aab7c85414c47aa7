#pragma once
// The wrapper's event files of one session: one JSON file per compiler run,
// read back to count the units and those the artifact cache served.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <boost/json/value.hpp>

namespace session {

// True when a wrapper event says its unit was served from the artifact cache.
bool is_cache_hit_event(const boost::json::value& event);

// The wrapper events of a session's event directory: how many there are,
// how many were served from the artifact cache, and how many of those hold
// code a build script generated in another target directory.
struct EventCounts {
  std::uint64_t events = 0;
  std::uint64_t hits = 0;
  std::uint64_t foreign_out_dir = 0;
};
EventCounts count_event_files(const std::filesystem::path& event_dir);

// The JSON files of a directory (by the extension `json`), each parsed;
// files that cannot be read or parsed are skipped.
std::vector<boost::json::value> read_json_entries(const std::filesystem::path& dir);

// The wrapper's events in the directory that say their unit was a cache hit.
std::vector<boost::json::value> cache_hit_events(const std::filesystem::path& event_dir);

}  // namespace session
