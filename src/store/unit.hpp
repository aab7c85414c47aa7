#pragma once
// One compilation unit of an analysed run and the fingerprint that decides
// whether two units are the same build. Units are referred to by their
// position in the run's unit list everywhere inside one analysis.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// One input file of a compilation. `identity` is the content digest, or
// "size:<bytes>" when the wrapper recorded none.
struct InputFile {
  std::string path;
  std::string identity;
  std::uint64_t mtime_ns = 0;
  bool operator==(const InputFile&) const = default;
};

// One `--extern NAME=PATH` argument: the name the consumer uses, the
// dependency's unit stem (from PATH's file name) and whether only its
// metadata file was passed.
struct ExternRef {
  std::string name;
  std::string stem;
  bool rmeta = false;
  bool operator==(const ExternRef&) const = default;
};

// Every component but `target` is a short digest; all are empty in
// placeholder and run units. Read back from a stored record, a component that
// is not a text is absent (`StoredFingerprint`).
template <class Text>
struct BasicFingerprint {
  Text compiler;
  Text target;
  Text profile;
  Text features;
  Text rustflags;
  Text environment;
  Text source;
  Text generated;
  Text dependencies;
  bool operator==(const BasicFingerprint&) const = default;
};
using Fingerprint = BasicFingerprint<std::string>;
using StoredFingerprint = BasicFingerprint<std::optional<std::string>>;

// Calls `visit(member name, component)` for the components in their written
// order.
template <class F, class Visit>
void for_each_component(F& fingerprint, Visit&& visit) {
  visit("compiler", fingerprint.compiler);
  visit("target", fingerprint.target);
  visit("profile", fingerprint.profile);
  visit("features", fingerprint.features);
  visit("rustflags", fingerprint.rustflags);
  visit("environment", fingerprint.environment);
  visit("source", fingerprint.source);
  visit("generated", fingerprint.generated);
  visit("dependencies", fingerprint.dependencies);
}

// A unit's codegen settings by name, in stored order.
using UnitCodegen = std::vector<std::pair<std::string, std::string>>;

// A setting that is not a text reads as ""; a value that is no object as no
// settings.
UnitCodegen parse_unit_codegen(const boost::json::value* value);
boost::json::object serialize_unit_codegen(const UnitCodegen& settings);

// Members in the order they are written; the last four are never written.
struct Unit {
  std::string id;
  std::string stem;
  std::string package;
  std::string version;
  std::string source;
  std::string manifest_dir;
  std::string crate_name;
  std::string kind;
  std::vector<std::string> crate_types;
  std::string mode;
  std::optional<std::string> target;
  std::string role;
  bool primary = false;
  std::vector<std::string> features;
  std::string freshness;
  std::optional<std::uint64_t> start_wall_ns;
  std::optional<std::uint64_t> duration_ns;
  std::optional<std::uint64_t> rmeta_ready_ns;
  std::optional<std::uint64_t> cpu_ns;
  std::optional<std::uint64_t> max_rss_bytes;
  std::optional<std::uint64_t> output_bytes;
  std::string out_dir;
  std::optional<std::string> build_out_dir;
  bool incremental = false;
  bool links = false;
  std::map<std::string, std::string> codegen;
  std::optional<std::string> linker;
  std::string cacheability;
  std::optional<std::string> artifact_cache;
  bool on_critical_path = false;
  Fingerprint fingerprint;
  std::string exact_id;
  std::string portable_id;
  std::string logical_key;

  std::vector<ExternRef> externs;
  // "name=value_sha", "name=<set>" or "name=<unset>", in event order.
  std::vector<std::string> env_rows;
  std::map<std::string, InputFile> local_inputs;
  std::map<std::string, InputFile> generated_inputs;
};

// Sets `exact_id`, `portable_id` and `logical_key` from the finished
// fingerprint and the unit's package members.
void compute_identities(Unit& unit);

// The components in order; an absent one is null.
boost::json::object serialize_fingerprint(const Fingerprint& fingerprint);
boost::json::object serialize_fingerprint(const StoredFingerprint& fingerprint);
StoredFingerprint parse_fingerprint(const boost::json::value* value);
StoredFingerprint stored_fingerprint(const Fingerprint& fingerprint);

// A unit as the run report holds it: the 34 written members, read back.
// Texts that are missing or of another type read as "" (as absent where the
// writer may give null), flags as false, numbers that are no unsigned
// integer as absent.
struct StoredUnit {
  std::string id;
  std::string stem;
  std::string package;
  std::string version;
  std::string source;
  std::string manifest_dir;
  std::string crate_name;
  std::string kind;
  std::vector<std::string> crate_types;
  std::string mode;
  std::optional<std::string> target;
  std::string role;
  bool primary = false;
  // As stored: the report's page lists each element as it stands, a damaged
  // one included.
  boost::json::value features;
  std::string freshness;
  std::optional<std::uint64_t> start_wall_ns;
  std::optional<std::uint64_t> duration_ns;
  std::optional<std::uint64_t> rmeta_ready_ns;
  std::optional<std::uint64_t> cpu_ns;
  std::optional<std::uint64_t> max_rss_bytes;
  std::optional<std::uint64_t> output_bytes;
  std::string out_dir;
  std::optional<std::string> build_out_dir;
  bool incremental = false;
  bool links = false;
  UnitCodegen codegen;
  std::optional<std::string> linker;
  std::string cacheability;
  std::optional<std::string> artifact_cache;
  bool on_critical_path = false;
  StoredFingerprint fingerprint;
  std::string exact_id;
  std::string portable_id;
  std::string logical_key;
  bool operator==(const StoredUnit&) const = default;
};

StoredUnit stored_unit(const Unit& unit);

// The 34 written members in order; absent optionals are null.
boost::json::object serialize_unit(const StoredUnit& unit);
boost::json::object serialize_unit(const Unit& unit);

// A value that is no object reads as a unit with every member absent.
StoredUnit parse_unit(const boost::json::value& value);

}  // namespace store
