#pragma once
// The sccache compiler cache seen from outside: recognising it by name, its
// statistics document, and what its server did between two snapshots.

#include <filesystem>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace cache {

// True when the program's file stem, ASCII lower-cased, begins with "sccache".
bool is_sccache(const std::filesystem::path& program);

// `<program> --show-stats --stats-format=json`, parsed; errors are the texts
// callers show or record.
util::Result<boost::json::value> read_sccache_stats(std::string_view program);

// The counters of the second snapshot minus the first, as the session's
// compiler-cache record; missing or malformed members count as 0 or absent.
boost::json::object sccache_delta(const boost::json::value& before, const boost::json::value& after);

}  // namespace cache
