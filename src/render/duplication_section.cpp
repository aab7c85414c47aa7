// The Duplication section: packages resolved in several versions, and
// packages built in several variants, with what the extra copies cost.

#include <fmt/format.h>
#include <boost/algorithm/string/replace.hpp>

#include "render/members.hpp"
#include "render/sections.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"

namespace render {

namespace {

namespace json = boost::json;

constexpr std::size_t kDefaultVariantGroups = 20;

// The chain of packages that pull a version in, outermost first.
std::string dependency_chain(const json::array& required_by) {
  return boost::algorithm::replace_all_copy(join_values(required_by), ", ", " -> ");
}

std::string versions_unavailable_reason(const json::value& document) {
  const json::value& unavailable = member(document, "unavailable");
  for (std::string_view name : {"duplication.versions", "workspace"})
    if (const auto* reason = util::json_member(unavailable, name); reason && reason->is_string())
      return std::string(reason->get_string());
  return "no dependency resolution for this run";
}

void write_versions(const json::value& document, const store::DuplicationSection& section, std::string& out) {
  if (!section.versions) {
    out += fmt::format("  Multiple versions: unavailable: {}\n", versions_unavailable_reason(document));
    return;
  }
  if (section.versions->empty()) {
    out += "  Multiple versions: none found.\n";
    return;
  }
  for (const auto& group : *section.versions) {
    out += fmt::format("  {}: {} ({})\n", group.name, group.state, group.explanation);
    for (const auto& version : group.versions)
      out += fmt::format("    {:<10} compile {:<12} via {}\n", text_of(version.version),
                         format_duration_ns(version.observed_compile_ns), dependency_chain(version.required_by));
  }
}

void write_variants(const store::DuplicationSection& section, const SectionView& view, std::string& out) {
  const auto& groups = section.variants;
  if (groups.empty()) {
    out += "  Build variants: none found among observed units.\n";
    return;
  }
  out += "  Build variants (same package built more than once):\n";
  std::size_t shown = view.limit ? *view.limit : view.queried ? groups.size() : kDefaultVariantGroups;
  for (const auto& group : groups) {
    if (shown-- == 0) break;
    out += fmt::format("    {}@{} [{}] {}: {}\n", group.package, group.version, group.kind, group.state,
                       join_values(group.causes));
    for (const auto& variant : group.variants)
      out += fmt::format("      {:<6} {:<8} features [{}]  {}  dependents: {}\n", variant.mode, variant.role,
                         join_values(variant.features), format_duration_ns(variant.dur_ns),
                         join_values(variant.dependents));
  }
}

}  // namespace

void duplication_section_text(const json::value& document, std::string& out, const SectionView& view) {
  out += "Duplication\n";
  const auto section = store::duplication_of(document);
  write_versions(document, section, out);
  write_variants(section, view, out);
  const auto& summary = section.summary;
  out += fmt::format("  duplicate units: {}   time: {}   bytes: {}\n", value_text(summary.duplicate_units),
                     format_duration_ns(summary.duplicate_time_ns), format_bytes(summary.duplicate_bytes));
}

}  // namespace render
