#pragma once
// The run report's `proc_macros`: each procedural-macro crate of the run,
// what it cost to compile and how much compilation waits downstream of it,
// costliest first.
//
//   { "units": [ { "unit_id", "package", "version", "freshness",
//                  "compile_ns" (or null), "on_critical_path", "state",
//                  "direct_dependents", "downstream_units",
//                  "downstream_compile_ns", "cacheable_by_sccache",
//                  "cache_note", "execution_time_ns" (null: never measured) } ],
//     "unavailable": { "execution_time_ns": text } }

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct ProcMacroRow {
  std::string unit_id;
  std::string package;
  std::string version;
  std::string freshness;
  std::optional<std::uint64_t> compile_ns;
  bool on_critical_path = false;
  std::string state;
  std::uint64_t direct_dependents = 0;
  std::uint64_t downstream_units = 0;
  std::uint64_t downstream_compile_ns = 0;
  bool cacheable_by_sccache = false;
  std::string cache_note;
  std::optional<std::uint64_t> execution_time_ns;

  bool operator==(const ProcMacroRow&) const = default;
};

struct ProcMacrosSection {
  std::vector<ProcMacroRow> units;
  // Why the time spent expanding the macros is not measured.
  std::string execution_time_unavailable;

  bool operator==(const ProcMacrosSection&) const = default;
};

boost::json::object serialize(const ProcMacroRow& row);
boost::json::object serialize(const ProcMacrosSection& section);

// Texts that are missing or of another type read as "", counts as 0 and
// flags as false; rows that are no objects as rows with nothing in them.
ProcMacrosSection parse_proc_macros_section(const boost::json::value& value);

}  // namespace store
