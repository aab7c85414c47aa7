#pragma once
// The run report's `codegen`: with which code-generation settings the run's
// units were built, what each combination cost, and which units linked.
//
//   { requested_profile: "dev" | "release",
//     settings: [ { settings: { opt_level, debuginfo, codegen_units, lto,
//                               panic, incremental, split_debuginfo, strip,
//                               class, role },
//                   units, workspace_units, dependency_units, time_ns,
//                   output_bytes } ],
//     linking: { units: [ { unit_id, package, kind, duration_ns,
//                           output_bytes, linker, lto, on_critical_path } ],
//                linking_unit_time_ns, unavailable: { link_phase_ns } } }
//
// A setting is a text, or null when the unit did not set it and it has no
// default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// The settings a unit is grouped by.
struct CodegenSettings {
  // Kept as the file holds them: a reader shows each as it is.
  boost::json::value opt_level;
  boost::json::value debuginfo;
  std::optional<std::string> codegen_units;
  std::optional<std::string> lto;
  std::optional<std::string> panic;
  bool incremental = false;
  std::optional<std::string> split_debuginfo;
  std::optional<std::string> strip;
  // "development" or "optimized".
  std::string build_class;
  std::string role;

  bool operator==(const CodegenSettings&) const = default;
};

// The units that share one combination of settings; a count the file lacks
// is absent.
struct CodegenGroup {
  CodegenSettings settings;
  // Kept as the file holds it: a reader shows it as it is.
  boost::json::value units;
  std::optional<std::uint64_t> workspace_units;
  std::optional<std::uint64_t> dependency_units;
  std::optional<std::uint64_t> time_ns;
  std::optional<std::uint64_t> output_bytes;

  bool operator==(const CodegenGroup&) const = default;
};

struct LinkingUnit {
  std::string unit_id;
  std::string package;
  std::string kind;
  std::optional<std::uint64_t> duration_ns;
  std::optional<std::uint64_t> output_bytes;
  std::string linker;
  std::optional<std::string> lto;
  bool on_critical_path = false;

  bool operator==(const LinkingUnit&) const = default;
};

struct CodegenSection {
  std::string requested_profile;
  // Most expensive first.
  std::vector<CodegenGroup> settings;
  // Nothing when the file's list is no list.
  std::optional<std::vector<LinkingUnit>> linking_units;
  std::uint64_t linking_unit_time_ns = 0;
  // Why the linker's own share of a unit is not shown; kept as the file
  // holds it.
  boost::json::value link_phase_unavailable;

  bool operator==(const CodegenSection&) const = default;
};

boost::json::object serialize(const CodegenSettings& settings);
boost::json::object serialize(const CodegenGroup& group);
boost::json::object serialize(const LinkingUnit& unit);
boost::json::object serialize(const CodegenSection& section);

// Members that are missing or of another type read as absent: texts as ""
// (a setting as null), counts as nothing (the section's total as 0), flags as
// false; a list of settings that is no array as empty.
CodegenSettings parse_codegen_settings(const boost::json::value& value);
CodegenGroup parse_codegen_group(const boost::json::value& value);
LinkingUnit parse_linking_unit(const boost::json::value& value);
CodegenSection parse_codegen_section(const boost::json::value& value);

}  // namespace store
