// The Build scripts section: each script the run involved, what it cost and
// how broadly it asks to be rerun.

#include <fmt/format.h>

#include "render/diagnosis_rows.hpp"
#include "render/members.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "util/json_fields.hpp"

namespace render {

namespace {

namespace json = boost::json;

constexpr std::string_view kOverInvalidating = "over-invalidating-candidate";

std::string rerun_directives(const json::value& script) {
  if (!util::is_true(&member(script, "has_rerun_directives"))) return "none";
  const json::value& env = member(script, "rerun_if_env_changed");
  return fmt::format("{} file, {} env", value_text(member(script, "rerun_if_changed")),
                     env.is_array() ? env.get_array().size() : 0);
}

}  // namespace

TableRow build_script_row(const json::value& script) {
  return {package_at_version(script),
          util::is_true(&member(script, "ran_in_session")) ? "ran" : "not run",
          format_duration_ns(member(script, "duration_ns")),
          format_duration_ns(member(script, "compile_ns")),
          rerun_directives(script),
          format_bytes(member(script, "generated_output_bytes")),
          value_text(member(script, "history.runs")),
          std::string(member_text(script, "state"))};
}

void build_scripts_section_text(const json::value& document, std::string& out) {
  out += "Build scripts\n";
  const json::value& scripts = member(document, "build_scripts");
  if (!scripts.is_array() || scripts.get_array().empty()) {
    out += fmt::format(
        "  {}\n", units_unavailable_or(document, "No build script was involved in the units compiled by this run."));
    return;
  }
  std::vector<TableRow> rows;
  bool over_invalidating = false;
  for (const json::value& script : scripts.get_array()) {
    rows.push_back(build_script_row(script));
    over_invalidating = over_invalidating || member_text(script, "state") == kOverInvalidating;
  }
  text_table(out, {"PACKAGE", "THIS RUN", "RUN TIME", "COMPILE", "RERUN-IF", "OUT_DIR", "RUNS SEEN", "STATE"}, rows);
  if (!over_invalidating) out += "  No broad invalidation detected.\n";
}

}  // namespace render
