#pragma once
// The unit index (`index/units.json`): a workspace's memory of the units it
// has built across runs, from which rebuild reasons, duplicates and recurring
// causes are judged.
//
//   {"version":1,"last_clean_wall_ns":N|null,"units":{LOGICAL_KEY:[ENTRY...]...},
//    "rebuild_log":{LOGICAL_KEY:[{"run":T,"reason":V,"cost_ns":V,"unit":V,"kind":V}...]...},
//    "build_scripts":{"PACKAGE@VERSION":{"runs":N,"total_ns":N,"runs_without_directives":N}...}}
//
// The entry it keeps for each compiled or restored unit, newest first:
//
//   {"exact_id":T,"portable_id":T,"stem":T,"out_dir":T,"run":T,"wall_ns":N,"last_used_ns":N,"dur_ns":N|null,
//    "bytes":N|null,"package":T,"version":T,"source":T,"manifest_dir":T,"crate_name":T,"kind":T,"mode":T,
//    "role":T,"target":T|null,"features":[T...],"codegen":{NAME:T...},"incremental":B,
//    "fingerprint":{"compiler":T,...,"dependencies":T},"inputs":{PATH:[IDENTITY,MTIME_NS]...}}
//
// One writer keeps that member order; one lenient reader takes a member of
// another type, or a missing one, as absent, so an older or hand-edited
// index never fails its reader.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  UnitCodegen codegen;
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

// One rebuild of a logical key for a reason other than being new: the run
// that recorded it and the members of the run's rebuild row, as they were.
struct RebuildLogEntry {
  std::optional<std::string> run;
  boost::json::value reason;
  boost::json::value cost_ns;
  boost::json::value unit;  // the row's package
  boost::json::value kind;
  bool operator==(const RebuildLogEntry&) const = default;
};

// The members of an object in their stored order, found by name; a name
// added later goes last, as it does in the file.
template <class T>
class KeyedMembers {
 public:
  using Member = std::pair<std::string, T>;

  const T* find(std::string_view name) const {
    const auto found = positions_.find(std::string(name));
    return found == positions_.end() ? nullptr : &members_[found->second].second;
  }

  // The member, added with a default value when it is missing.
  T& operator[](std::string_view name) {
    const auto [found, added] = positions_.try_emplace(std::string(name), members_.size());
    if (added) members_.emplace_back(std::string(name), T{});
    return members_[found->second].second;
  }

  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  bool operator==(const KeyedMembers& other) const { return members_ == other.members_; }

 private:
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t> positions_;
};

struct UnitIndex {
  std::optional<std::uint64_t> last_clean_wall_ns;
  // Variants by logical key, newest first.
  KeyedMembers<std::vector<UnitEntry>> units;
  // Rebuilds by logical key, oldest first.
  KeyedMembers<std::vector<RebuildLogEntry>> rebuild_log;
  // Histories by "package@version", kept as stored: the build-scripts section
  // counts into them and hands them on in the run report.
  KeyedMembers<boost::json::value> build_scripts;
  bool operator==(const UnitIndex&) const = default;
};

// Version 1, then the members in the order above.
boost::json::object serialize(const UnitIndex& index);

// A member that is missing or of another type reads as empty; an element
// of a list that is no object reads as an entry with every member absent,
// so a hand-edited index keeps as many entries as it lists.
UnitIndex parse_unit_index(const boost::json::value& value);

}  // namespace store
