#pragma once
// The unit index: a workspace's memory of the units it has built across runs
// (`index/units.json`), from which rebuild reasons, duplicates and recurring
// causes are judged. Only the run analysis changes it, under the unit-index
// lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "inventory/usage_maps.hpp"
#include "store/rebuilds_section.hpp"
#include "store/unit.hpp"
#include "store/unit_index.hpp"
#include "util/error.hpp"

namespace waste {

// Variants kept per logical key, newest first, and rebuild log rows per key.
inline constexpr std::size_t kUnitEntriesPerKey = 8;
inline constexpr std::size_t kRebuildLogPerKey = 12;

// {"version":1,"last_clean_wall_ns":null,"units":{},"rebuild_log":{},"build_scripts":{}}
store::UnitIndex empty_unit_index();

// Only a missing file starts afresh: an index that cannot be read, or whose
// members the merge would have to replace, fails, so that a good history is
// never overwritten by a one-run index.
util::Result<store::UnitIndex> load_unit_index(const std::filesystem::path& path);

// Compact JSON, replaced atomically and flushed: readers see the old or the
// new whole file.
util::IoResult<void> save_unit_index(const store::UnitIndex& index, const std::filesystem::path& path);

// Calls `visit` for every entry of every logical key.
void for_each_unit_entry(const store::UnitIndex& index, const std::function<void(const store::UnitEntry&)>& visit);

// Every `stem` of the index's unit entries.
void collect_unit_stems(const store::UnitIndex& index, std::unordered_set<std::string>& stems);
std::unordered_set<std::string> index_unit_stems(const store::UnitIndex& index);

// True when a unit entry or a rebuild log row carries this session id as its
// `run`: the session's run was merged already (its report may have failed to
// be written afterwards) and must not be merged again.
bool index_has_run(const store::UnitIndex& index, std::string_view session);

struct RunFacts {
  std::string session;
  std::uint64_t start_ns = 0;
  std::string family;
  bool succeeded = false;
};

// Folds one analysed run into the index: the clean time, the last use of
// fresh units, the compiled and restored units, and the rebuild log rows of
// `rebuilds` (the report's rebuilds section).
void record_run_in_index(store::UnitIndex& index, const std::vector<store::Unit>& units,
                         const store::RebuildsSection& rebuilds, const RunFacts& run);

// What the storage inventory reads of the index: each stem's last use and last
// compile duration, and the stems of procedural macros. The run's own units
// count as used now.
using UnitUsage = inventory::UnitUsageMaps;
UnitUsage unit_usage_maps(const store::UnitIndex& index, const std::vector<store::Unit>& units);

// The entries of one logical key; null when the index has none.
const std::vector<store::UnitEntry>* unit_entries(const store::UnitIndex& index, std::string_view logical_key);
// The history of one "package@version"; null when missing.
const boost::json::value* build_script_history(const store::UnitIndex& index, std::string_view package_version);

}  // namespace waste
