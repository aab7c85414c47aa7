// The Procedural macros section: each macro crate of the run, what it cost
// and how much compilation waits downstream of it.

#include <fmt/format.h>

#include "render/diagnosis_rows.hpp"
#include "render/members.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"

namespace render {

namespace json = boost::json;

// The counts are shown as the file holds them, a damaged one as it stands:
// they are read from the stored row.
TableRow proc_macro_row(const store::ProcMacroRow& macro, const json::value& stored) {
  return {package_label(macro.package, macro.version),
          macro.freshness,
          format_duration_ns(macro.compile_ns),
          value_text(member(stored, "direct_dependents")),
          value_text(member(stored, "downstream_units")),
          format_duration_ns(member(stored, "downstream_compile_ns")),
          macro.state};
}

void proc_macros_section_text(const json::value& document, std::string& out) {
  out += "Procedural macros\n";
  const auto macros = store::proc_macros_of(document).units;
  const auto* stored = member(document, "proc_macros.units").if_array();
  if (stored && !macros.empty()) {
    std::vector<TableRow> rows;
    for (std::size_t i = 0; i < macros.size() && i < stored->size(); ++i)
      rows.push_back(proc_macro_row(macros[i], (*stored)[i]));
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
