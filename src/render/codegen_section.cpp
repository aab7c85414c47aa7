// The Codegen and linking section: the code-generation settings the run's
// units were compiled with, its linking units, and the incremental decision.

#include <fmt/format.h>

#include "render/diagnosis_rows.hpp"
#include "render/members.hpp"
#include "render/report_rows.hpp"
#include "render/section_fallback.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"
#include "util/json_fields.hpp"

namespace render {

namespace {

namespace json = boost::json;

constexpr std::size_t kLinkingRows = 10;

std::string text_or_default(const std::optional<std::string>& text) { return text.value_or("default"); }

void write_linking(const store::CodegenSection& codegen, std::string& out) {
  const auto& units = codegen.linking_units;
  if (!units || units->empty()) {
    out += "  No linking unit in this run.\n";
    return;
  }
  std::vector<TableRow> rows;
  for (const auto& unit : *units) {
    if (rows.size() == kLinkingRows) break;
    rows.push_back(linking_unit_row(unit));
  }
  text_table(out, {"LINKING UNIT", "KIND", "UNIT TIME", "LINKER", "OUTPUT"}, rows);
  out += fmt::format("  Link phase timing\n    Unavailable: {}\n", value_text(codegen.link_phase_unavailable));
}

}  // namespace

TableRow codegen_settings_row(const store::CodegenGroup& group) {
  const auto& settings = group.settings;
  return {settings.build_class,
          settings.role,
          value_text(settings.opt_level),
          value_text(settings.debuginfo),
          text_or_default(settings.codegen_units),
          text_or_default(settings.lto),
          settings.incremental ? "on" : "off",
          value_text(group.units),
          format_duration_ns(group.time_ns)};
}

void codegen_section_text(const json::value& document, std::string& out) {
  out += "Codegen and linking\n";
  const auto codegen = store::codegen_of(document);
  if (codegen.settings.empty()) {
    out += fmt::format("  {}\n", units_unavailable_or(document, "Nothing was compiled in this run."));
    return;
  }
  std::vector<TableRow> rows;
  for (const auto& group : codegen.settings) rows.push_back(codegen_settings_row(group));
  text_table(out, {"CLASS", "ROLE", "OPT", "DEBUG", "CGU", "LTO", "INCR", "UNITS", "TIME"}, rows);
  write_linking(codegen, out);
  out += fmt::format("  incremental: {}; {}\n", member_text(document, "policy.incremental.decision"),
                     member_text(document, "policy.incremental.rationale"));
  out += fmt::format("    {}\n", member_text(document, "policy.incremental.explanation"));
}

}  // namespace render
