#pragma once
// The entry the unit index (`index/units.json`) keeps for each compiled or
// restored unit, so that later runs can tell why a unit was built again:
//
//   {"exact_id":T,"portable_id":T,"stem":T,"out_dir":T,"run":T,"wall_ns":N,"last_used_ns":N,"dur_ns":N|null,
//    "bytes":N|null,"package":T,"version":T,"source":T,"manifest_dir":T,"crate_name":T,"kind":T,"mode":T,
//    "role":T,"target":T|null,"features":[T...],"codegen":{NAME:T...},"incremental":B,
//    "fingerprint":{"compiler":T,...,"dependencies":T},"inputs":{PATH:[IDENTITY,MTIME_NS]...}}
//
// One writer keeps that member order; one lenient reader takes a member of
// another type, or a missing one, as absent, so an older or hand-edited
// index never fails its reader.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/unit.hpp"

namespace store {

// One local input as read back: its identity and modification time, each
// absent when it is not of its type.
struct StoredInput {
  std::optional<std::string> identity;
  std::optional<std::uint64_t> mtime_ns;
  bool operator==(const StoredInput&) const = default;
};

struct UnitEntry {
  std::optional<std::string> exact_id;
  std::optional<std::string> portable_id;
  std::optional<std::string> stem;
  std::string out_dir;
  std::string run;
  std::optional<std::uint64_t> wall_ns;
  std::optional<std::uint64_t> last_used_ns;
  std::optional<std::uint64_t> dur_ns;
  std::optional<std::uint64_t> bytes;
  std::string package;
  std::string version;
  std::string source;
  std::string manifest_dir;
  std::string crate_name;
  std::string kind;
  std::string mode;
  std::string role;
  std::optional<std::string> target;
  std::vector<std::string> features;
  // In stored order; a setting that is not a text reads as "".
  std::vector<std::pair<std::string, std::string>> codegen;
  bool incremental = false;
  StoredFingerprint fingerprint;
  std::map<std::string, StoredInput> inputs;
  bool operator==(const UnitEntry&) const = default;
};

// The entry of a unit that the session `run`, started at `start_ns`, built.
UnitEntry unit_entry_of(const Unit& unit, std::string_view run, std::uint64_t start_ns);

// The 23 members in order; absent optionals are null.
boost::json::object serialize_unit_entry(const UnitEntry& entry);

UnitEntry parse_unit_entry(const boost::json::object& entry);

}  // namespace store
