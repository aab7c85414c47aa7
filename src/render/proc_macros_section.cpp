// The Procedural macros section: each macro crate of the run, what it cost
// and how much compilation waits downstream of it.

#include <fmt/format.h>

#include "render/diagnosis_rows.hpp"
#include "render/members.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"

namespace render {

namespace json = boost::json;

TableRow proc_macro_row(const json::value& macro) {
  return {package_at_version(macro),
          std::string(member_text(macro, "freshness")),
          format_duration_ns(member(macro, "compile_ns")),
          value_text(member(macro, "direct_dependents")),
          value_text(member(macro, "downstream_units")),
          format_duration_ns(member(macro, "downstream_compile_ns")),
          std::string(member_text(macro, "state"))};
}

void proc_macros_section_text(const json::value& document, std::string& out) {
  out += "Procedural macros\n";
  const json::value& macros = member(document, "proc_macros.units");
  if (macros.is_array() && !macros.get_array().empty()) {
    std::vector<TableRow> rows;
    for (const json::value& macro : macros.get_array()) rows.push_back(proc_macro_row(macro));
    text_table(out, {"MACRO CRATE", "STATE", "OWN COMPILE", "DIRECT USERS", "DOWNSTREAM", "DOWNSTREAM TIME", "CLASS"},
               rows);
  } else {
    out += fmt::format(
        "  {}\n", units_unavailable_or(document, "No proc-macro crate was compiled or linked against in this run."));
  }
  // Rustc reports no time spent expanding macros, so this stays visible as a gap.
  out += fmt::format("  Proc-macro execution timing\n    Unavailable: {}\n",
                     value_text(member(document, "proc_macros.unavailable.execution_time_ns")));
}

}  // namespace render
