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
#include "util/json_fields.hpp"

namespace render {

namespace {

namespace json = boost::json;

constexpr std::size_t kLinkingRows = 10;

std::string text_or_default(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : std::string("default");
}

void write_linking(const json::value& document, std::string& out) {
  const json::value& units = member(document, "codegen.linking.units");
  if (!units.is_array() || units.get_array().empty()) {
    out += "  No linking unit in this run.\n";
    return;
  }
  std::vector<TableRow> rows;
  for (const json::value& unit : units.get_array()) {
    if (rows.size() == kLinkingRows) break;
    rows.push_back(linking_unit_row(unit));
  }
  text_table(out, {"LINKING UNIT", "KIND", "UNIT TIME", "LINKER", "OUTPUT"}, rows);
  out += fmt::format("  Link phase timing\n    Unavailable: {}\n",
                     value_text(member(document, "codegen.linking.unavailable.link_phase_ns")));
}

}  // namespace

TableRow codegen_settings_row(const json::value& group) {
  const json::value& settings = member(group, "settings");
  return {std::string(member_text(settings, "class")),
          std::string(member_text(settings, "role")),
          value_text(member(settings, "opt_level")),
          value_text(member(settings, "debuginfo")),
          text_or_default(member(settings, "codegen_units")),
          text_or_default(member(settings, "lto")),
          util::is_true(&member(settings, "incremental")) ? "on" : "off",
          value_text(member(group, "units")),
          format_duration_ns(member(group, "time_ns"))};
}

void codegen_section_text(const json::value& document, std::string& out) {
  out += "Codegen and linking\n";
  const json::value& groups = member(document, "codegen.settings");
  if (!groups.is_array() || groups.get_array().empty()) {
    out += fmt::format("  {}\n", units_unavailable_or(document, "Nothing was compiled in this run."));
    return;
  }
  std::vector<TableRow> rows;
  for (const json::value& group : groups.get_array()) rows.push_back(codegen_settings_row(group));
  text_table(out, {"CLASS", "ROLE", "OPT", "DEBUG", "CGU", "LTO", "INCR", "UNITS", "TIME"}, rows);
  write_linking(document, out);
  out += fmt::format("  incremental: {}; {}\n", member_text(document, "policy.incremental.decision"),
                     member_text(document, "policy.incremental.rationale"));
  out += fmt::format("    {}\n", member_text(document, "policy.incremental.explanation"));
}

}  // namespace render
