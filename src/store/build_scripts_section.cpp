/*
 * Converts build-script rows to and from JSON objects; the list overloads hand each element to
 * serialize_list and parse_list, which call the row functions. Each field is read on its own: some
 * counts fall back to 0 through value_or, others stay optional so they can be written as null.
 */
#include "store/build_scripts_section.hpp"

#include <string_view>

#include "store/record_list.hpp"
#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

json::object serialize(const BuildScriptRow& row) {
  json::object out;
  // Nineteen is the key count when unit_id is present; reserve only presizes the object.
  out.reserve(19);
  out["run_dir"] = row.run_dir;
  out["ran_in_session"] = row.ran_in_session;
  out["started_wall_ns"] = row.started_wall_ns;
  out["duration_ns"] = util::number_or_null(row.duration_ns);
  out["duration_evidence"] = row.duration_evidence;
  out["has_rerun_directives"] = row.has_rerun_directives;
  out["rerun_if_changed"] = row.rerun_if_changed;
  out["rerun_if_changed_sample"] = util::texts_array(row.rerun_if_changed_sample);
  out["rerun_if_env_changed"] = row.rerun_if_env_changed;
  out["link_directives"] = row.link_directives;
  out["other_directives"] = row.other_directives;
  out["generated_output_bytes"] = util::number_or_null(row.generated_output_bytes);
  out["package"] = row.package;
  out["version"] = row.version;
  out["source"] = row.source;
  out["compile_ns"] = util::number_or_null(row.compile_ns);
  // unit_id is the one member left out rather than written as null, so a row without it has 18
  // keys.
  if (row.unit_id) out["unit_id"] = *row.unit_id;
  out["state"] = row.state;
  out["history"] = row.history;
  return out;
}

json::array serialize(const std::vector<BuildScriptRow>& rows) { return serialize_list(rows); }

BuildScriptRow parse_build_script_row(const json::object& row) {
  auto text = [&](std::string_view name) { return util::text_or_empty(row, name); };
  auto count = [&](std::string_view name) { return util::unsigned_member(row, name); };
  BuildScriptRow out;
  out.run_dir = text("run_dir");
  out.ran_in_session = util::is_true(row, "ran_in_session");
  // started_wall_ns, link_directives and other_directives fall back to 0, while duration_ns,
  // generated_output_bytes and compile_ns keep the optional so they are written back as null.
  out.started_wall_ns = count("started_wall_ns").value_or(0);
  out.duration_ns = count("duration_ns");
  out.duration_evidence = text("duration_evidence");
  out.has_rerun_directives = util::is_true(row, "has_rerun_directives");
  // rerun_if_changed and history are copied as JSON values without checking their shape.
  out.rerun_if_changed = util::member_copy(row, "rerun_if_changed");
  out.rerun_if_changed_sample =
      util::optional_texts(row.if_contains("rerun_if_changed_sample")).value_or(std::vector<std::string>{});
  // The variable list is kept only when it is an array; otherwise the default empty array stays.
  if (const auto* variables = row.if_contains("rerun_if_env_changed"); variables && variables->is_array())
    out.rerun_if_env_changed = variables->get_array();
  out.link_directives = count("link_directives").value_or(0);
  out.other_directives = count("other_directives").value_or(0);
  out.generated_output_bytes = count("generated_output_bytes");
  out.package = text("package");
  out.version = text("version");
  out.source = text("source");
  out.compile_ns = count("compile_ns");
  out.unit_id = util::optional_text(row.if_contains("unit_id"));
  out.state = text("state");
  out.history = util::member_copy(row, "history");
  return out;
}

std::vector<BuildScriptRow> parse_build_script_rows(const json::value& value) {
  // object_or_empty lets an element that is no object still produce a row, made of defaults.
  return parse_list(value, [](const json::value& row) { return parse_build_script_row(util::object_or_empty(&row)); });
}

}  // namespace store
