/*
 * Writes and reads the proc-macro section: a list of rows, one per crate, and one text saying why
 * macro execution time is unavailable. parse_proc_macros_section walks the units array and hands
 * each element, turned into an object, to the file-local parse_row. serialize writes the rows
 * through serialize_list and nests the text under unavailable.execution_time_ns. Only compile_ns
 * and execution_time_ns keep absence as null; the other counts and flags collapse to 0 and false.
 */
#include "store/proc_macros_section.hpp"

#include <string_view>

#include <boost/json/array.hpp>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

json::object serialize(const ProcMacroRow& row) {
  json::object out;
  out["unit_id"] = row.unit_id;
  out["package"] = row.package;
  out["version"] = row.version;
  out["freshness"] = row.freshness;
  out["compile_ns"] = util::number_or_null(row.compile_ns);
  out["on_critical_path"] = row.on_critical_path;
  out["state"] = row.state;
  out["direct_dependents"] = row.direct_dependents;
  out["downstream_units"] = row.downstream_units;
  out["downstream_compile_ns"] = row.downstream_compile_ns;
  out["cacheable_by_sccache"] = row.cacheable_by_sccache;
  out["cache_note"] = row.cache_note;
  out["execution_time_ns"] = util::number_or_null(row.execution_time_ns);
  return out;
}

namespace {

ProcMacroRow parse_row(const json::object& row) {
  auto text = [&](std::string_view name) { return util::text_or_empty(row, name); };
  // count folds a missing or non-unsigned value into 0, so a parsed row cannot show whether the
  // file held 0 or nothing.
  auto count = [&](std::string_view name) { return util::unsigned_member(row, name).value_or(0); };
  ProcMacroRow out;
  out.unit_id = text("unit_id");
  out.package = text("package");
  out.version = text("version");
  out.freshness = text("freshness");
  out.compile_ns = util::unsigned_member(row, "compile_ns");
  // Flags go through is_true, so any value other than true, including a missing member, reads as
  // false.
  out.on_critical_path = util::is_true(row, "on_critical_path");
  out.state = text("state");
  out.direct_dependents = count("direct_dependents");
  out.downstream_units = count("downstream_units");
  out.downstream_compile_ns = count("downstream_compile_ns");
  out.cacheable_by_sccache = util::is_true(row, "cacheable_by_sccache");
  out.cache_note = text("cache_note");
  out.execution_time_ns = util::unsigned_member(row, "execution_time_ns");
  return out;
}

}  // namespace

json::object serialize(const ProcMacrosSection& section) {
  json::object out;
  out["units"] = serialize_list(section.units);
  out["unavailable"] = json::object{{"execution_time_ns", section.execution_time_unavailable}};
  return out;
}

ProcMacrosSection parse_proc_macros_section(const json::value& value) {
  ProcMacrosSection section;
  if (const auto* rows = util::member_of(&value, "units"); rows && rows->is_array())
    for (const auto& row : rows->get_array()) section.units.push_back(parse_row(util::object_or_empty(&row)));
  // member_of's result is passed straight into a second member_of, so this relies on member_of
  // accepting a null parent when unavailable is missing; the text then reads as empty.
  section.execution_time_unavailable =
      util::text_or_empty(util::member_of(util::member_of(&value, "unavailable"), "execution_time_ns"));
  return section;
}

}  // namespace store
