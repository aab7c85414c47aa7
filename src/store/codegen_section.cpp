/*
 * Converts the codegen section, its setting groups and its linking units to and from JSON. The
 * three helpers read a named member of any value through member_of as optional text, optional
 * unsigned or text, and the parsers build on them, so each field is read on its own.
 * serialize(CodegenSection) nests the linking units, their total time and the link-phase reason
 * under one linking object, and parse_codegen_section unpacks that nesting. The lists go through
 * serialize_list and parse_list.
 */
#include "store/codegen_section.hpp"

#include <string_view>
#include <utility>

#include <boost/json/array.hpp>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {
namespace json = boost::json;

namespace {

// Used for the settings that serialize writes as null when absent.
std::optional<std::string> setting(const json::value& value, std::string_view name) {
  return util::optional_text(util::member_of(&value, name));
}

// Gives the optional from unsigned_of, so counts serialize writes with number_or_null can stay
// absent.
std::optional<std::uint64_t> count(const json::value& value, std::string_view name) {
  return util::unsigned_of(util::member_of(&value, name));
}

std::string text(const json::value& value, std::string_view name) {
  return util::text_or_empty(util::member_of(&value, name));
}

}  // namespace

json::object serialize(const CodegenSettings& settings) {
  json::object out;
  out["opt_level"] = settings.opt_level;
  out["debuginfo"] = settings.debuginfo;
  // Optional settings are written as null when empty, while opt_level and debuginfo are written as
  // the JSON values kept.
  out["codegen_units"] = util::text_or_null(settings.codegen_units);
  out["lto"] = util::text_or_null(settings.lto);
  out["panic"] = util::text_or_null(settings.panic);
  out["incremental"] = settings.incremental;
  out["split_debuginfo"] = util::text_or_null(settings.split_debuginfo);
  out["strip"] = util::text_or_null(settings.strip);
  // build_class is written under the key class, and parse_codegen_settings reads it back from
  // class.
  out["class"] = settings.build_class;
  out["role"] = settings.role;
  return out;
}

json::object serialize(const CodegenGroup& group) {
  // Only units is written as kept; the four counts become null when absent.
  return json::object{{"settings", serialize(group.settings)},
                      {"units", group.units},
                      {"workspace_units", util::number_or_null(group.workspace_units)},
                      {"dependency_units", util::number_or_null(group.dependency_units)},
                      {"time_ns", util::number_or_null(group.time_ns)},
                      {"output_bytes", util::number_or_null(group.output_bytes)}};
}

json::object serialize(const LinkingUnit& unit) {
  json::object out;
  out["unit_id"] = unit.unit_id;
  out["package"] = unit.package;
  out["kind"] = unit.kind;
  out["duration_ns"] = util::number_or_null(unit.duration_ns);
  out["output_bytes"] = util::number_or_null(unit.output_bytes);
  out["linker"] = unit.linker;
  out["lto"] = util::text_or_null(unit.lto);
  out["on_critical_path"] = unit.on_critical_path;
  return out;
}

json::object serialize(const CodegenSection& section) {
  json::object out;
  out["requested_profile"] = section.requested_profile;
  out["settings"] = serialize_list(section.settings);
  out["linking"] = json::object{
      {"units", section.linking_units ? json::value(serialize_list(*section.linking_units)) : json::value(nullptr)},
      {"linking_unit_time_ns", section.linking_unit_time_ns},
      {"unavailable", json::object{{"link_phase_ns", section.link_phase_unavailable}}}};
  return out;
}

CodegenSettings parse_codegen_settings(const json::value& value) {
  CodegenSettings settings;
  settings.opt_level = util::copy_or_null(util::member_of(&value, "opt_level"));
  settings.debuginfo = util::copy_or_null(util::member_of(&value, "debuginfo"));
  settings.codegen_units = setting(value, "codegen_units");
  settings.lto = setting(value, "lto");
  settings.panic = setting(value, "panic");
  settings.incremental = util::is_true(util::member_of(&value, "incremental"));
  settings.split_debuginfo = setting(value, "split_debuginfo");
  settings.strip = setting(value, "strip");
  settings.build_class = text(value, "class");
  settings.role = text(value, "role");
  return settings;
}

CodegenGroup parse_codegen_group(const json::value& value) {
  // The static null gives parse_codegen_settings a reference to read when a group has no settings
  // member.
  static const json::value null;
  const auto* settings = util::member_of(&value, "settings");
  // The braces fill CodegenGroup in declaration order: settings, units, workspace_units,
  // dependency_units, time_ns, output_bytes.
  return {parse_codegen_settings(settings ? *settings : null),
          util::copy_or_null(util::member_of(&value, "units")),
          count(value, "workspace_units"),
          count(value, "dependency_units"),
          count(value, "time_ns"),
          count(value, "output_bytes")};
}

LinkingUnit parse_linking_unit(const json::value& value) {
  LinkingUnit unit;
  unit.unit_id = text(value, "unit_id");
  unit.package = text(value, "package");
  unit.kind = text(value, "kind");
  unit.duration_ns = count(value, "duration_ns");
  unit.output_bytes = count(value, "output_bytes");
  unit.linker = text(value, "linker");
  // The unit's lto is read as a setting, so it is written back as null when absent.
  unit.lto = setting(value, "lto");
  unit.on_critical_path = util::is_true(util::member_of(&value, "on_critical_path"));
  return unit;
}

CodegenSection parse_codegen_section(const json::value& value) {
  CodegenSection section;
  section.requested_profile = text(value, "requested_profile");
  // A missing settings member leaves the list empty; a present one goes to parse_list whatever its
  // type.
  if (const auto* settings = util::member_of(&value, "settings"))
    section.settings = parse_list(*settings, parse_codegen_group);
  // linking is null when missing and is handed to member_of as it is for each nested read.
  const auto* linking = util::member_of(&value, "linking");
  if (const auto* units = util::member_of(linking, "units"); units && units->is_array())
    section.linking_units = parse_list(*units, parse_linking_unit);
  // The total falls back to 0 rather than staying absent.
  section.linking_unit_time_ns = util::unsigned_of(util::member_of(linking, "linking_unit_time_ns")).value_or(0);
  // Two member_of calls walk linking.unavailable.link_phase_ns; the value is copied as the file
  // holds it.
  section.link_phase_unavailable =
      util::copy_or_null(util::member_of(util::member_of(linking, "unavailable"), "link_phase_ns"));
  return section;
}

}  // namespace store
