#pragma once
// The unit index: a workspace's memory of the units it has built across runs
// (`index/units.json`), from which rebuild reasons, duplicates and recurring
// causes are judged. A plain JSON object in memory, read and changed by member
// name; only the run analysis changes it, under the unit-index lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "inventory/usage_maps.hpp"
#include "store/unit.hpp"
#include "util/error.hpp"

namespace waste {

// Variants kept per logical key, newest first, and rebuild log rows per key.
inline constexpr std::size_t kUnitEntriesPerKey = 8;
inline constexpr std::size_t kRebuildLogPerKey = 12;

// {"version":1,"last_clean_wall_ns":null,"units":{},"rebuild_log":{},"build_scripts":{}}
boost::json::value empty_unit_index();

// Only a missing file starts afresh: an index that cannot be read, or whose
// members the merge would have to replace, fails, so that a good history is
// never overwritten by a one-run index.
util::Result<boost::json::value> load_unit_index(const std::filesystem::path& path);

// Compact JSON, replaced atomically and flushed: readers see the old or the
// new whole file.
util::IoResult<void> save_unit_index(const boost::json::value& index, const std::filesystem::path& path);

// Calls `visit` for every object element of every array member of `units`.
void for_each_unit_entry(const boost::json::value& index, const std::function<void(const boost::json::object&)>& visit);

// Every text `stem` of the index's unit entries.
void collect_unit_stems(const boost::json::value& index, std::unordered_set<std::string>& stems);
std::unordered_set<std::string> index_unit_stems(const boost::json::value& index);

// True when a unit entry or a rebuild log row carries this session id as its
// `run`: the session's run was merged already (its report may have failed to
// be written afterwards) and must not be merged again.
bool index_has_run(const boost::json::value& index, std::string_view session);

struct RunFacts {
  std::string session;
  std::uint64_t start_ns = 0;
  std::string family;
  bool succeeded = false;
};

// Folds one analysed run into the index: the clean time, the last use of
// fresh units, the compiled and restored units, and the rebuild log rows of
// `rebuilds` (the report's rebuilds section, or null).
void record_run_in_index(boost::json::value& index, const std::vector<store::Unit>& units,
                         const boost::json::value& rebuilds, const RunFacts& run);

// The entry the index keeps for a compiled or restored unit.
boost::json::object unit_entry(const store::Unit& unit, std::string_view session, std::uint64_t start_ns);

// What the storage inventory reads of the index: each stem's last use and last
// compile duration, and the stems of procedural macros. The run's own units
// count as used now.
using UnitUsage = inventory::UnitUsageMaps;
UnitUsage unit_usage_maps(const boost::json::value& index, const std::vector<store::Unit>& units);

// Read accessors for callers that need one member.
std::optional<std::uint64_t> last_clean_wall_ns(const boost::json::value& index);
// Null when missing.
const boost::json::value* rebuild_log(const boost::json::value& index);
const boost::json::value* build_script_history(const boost::json::value& index, std::string_view package_version);
// Null when `units` is not an object.
const boost::json::object* unit_members(const boost::json::value& index);
// Null unless the member is an array.
const boost::json::array* unit_entries(const boost::json::value& index, std::string_view logical_key);

}  // namespace waste
