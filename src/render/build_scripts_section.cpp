// The Build scripts section: each script the run involved, what it cost and
// how broadly it asks to be rerun.

#include <fmt/format.h>

#include "render/diagnosis_rows.hpp"
#include "render/members.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"

namespace render {

namespace {

namespace json = boost::json;

constexpr std::string_view kOverInvalidating = "over-invalidating-candidate";

std::string rerun_directives(const store::BuildScriptRow& script) {
  if (!script.has_rerun_directives) return "none";
  return fmt::format("{} file, {} env", value_text(script.rerun_if_changed), script.rerun_if_env_changed.size());
}

}  // namespace

TableRow build_script_row(const store::BuildScriptRow& script) {
  return {package_label(script.package, script.version),
          script.ran_in_session ? "ran" : "not run",
          format_duration_ns(script.duration_ns),
          format_duration_ns(script.compile_ns),
          rerun_directives(script),
          format_bytes(script.generated_output_bytes),
          value_text(member(script.history, "runs")),
          script.state};
}

void build_scripts_section_text(const json::value& document, std::string& out) {
  out += "Build scripts\n";
  const auto scripts = store::build_scripts_of(document);
  if (scripts.empty()) {
    out += fmt::format(
        "  {}\n", units_unavailable_or(document, "No build script was involved in the units compiled by this run."));
    return;
  }
  std::vector<TableRow> rows;
  bool over_invalidating = false;
  for (const auto& script : scripts) {
    rows.push_back(build_script_row(script));
    over_invalidating = over_invalidating || script.state == kOverInvalidating;
  }
  text_table(out, {"PACKAGE", "THIS RUN", "RUN TIME", "COMPILE", "RERUN-IF", "OUT_DIR", "RUNS SEEN", "STATE"}, rows);
  if (!over_invalidating) out += "  No broad invalidation detected.\n";
}

}  // namespace render
