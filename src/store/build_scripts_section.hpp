#pragma once
// The run report's `build_scripts`: one row per build script whose run
// directory the session left, in byte order of that directory's text.
//
//   [ { "run_dir", "ran_in_session", "started_wall_ns",
//       "duration_ns" (null: not measured), "duration_evidence",
//       "has_rerun_directives", "rerun_if_changed",
//       "rerun_if_changed_sample": [text], "rerun_if_env_changed": [text],
//       "link_directives", "other_directives",
//       "generated_output_bytes" (or null), "package", "version", "source",
//       "compile_ns" (or null), "unit_id" (only when it ran in the session),
//       "state", "history": {"runs", "total_ns", "runs_without_directives"} } ]
//
// `history` is the package version's history as the unit index keeps it,
// handed on as it stands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct BuildScriptRow {
  std::string run_dir;
  bool ran_in_session = false;
  std::uint64_t started_wall_ns = 0;
  std::optional<std::uint64_t> duration_ns;
  std::string duration_evidence;
  bool has_rerun_directives = false;
  // Kept as the file holds them: a reader shows the count as it is, and
  // counts every variable.
  boost::json::value rerun_if_changed;
  std::vector<std::string> rerun_if_changed_sample;
  boost::json::array rerun_if_env_changed;
  std::uint64_t link_directives = 0;
  std::uint64_t other_directives = 0;
  std::optional<std::uint64_t> generated_output_bytes;
  std::string package;
  std::string version;
  std::string source;
  std::optional<std::uint64_t> compile_ns;
  // The unit of the script's run; absent when it did not run in the session.
  std::optional<std::string> unit_id;
  std::string state;
  boost::json::value history;

  bool operator==(const BuildScriptRow&) const = default;
};

boost::json::object serialize(const BuildScriptRow& row);
boost::json::array serialize(const std::vector<BuildScriptRow>& rows);

// Texts that are missing or of another type read as "", counts as 0 (those
// that may be null as absent) and flags as false.
BuildScriptRow parse_build_script_row(const boost::json::object& row);

// A value that is no array reads as no rows; an element that is no object
// as a row with nothing in it.
std::vector<BuildScriptRow> parse_build_script_rows(const boost::json::value& value);

}  // namespace store
