// The Duplication section: packages resolved in several versions, and
// packages built in several variants, with what the extra copies cost.

#include <fmt/format.h>
#include <boost/algorithm/string/replace.hpp>

#include "render/members.hpp"
#include "render/sections.hpp"
#include "render/value_text.hpp"
#include "util/json.hpp"

namespace render {

namespace {

namespace json = boost::json;

constexpr std::size_t kDefaultVariantGroups = 20;

// The chain of packages that pull a version in, outermost first.
std::string dependency_chain(const json::value& required_by) {
  return boost::algorithm::replace_all_copy(join_values(required_by), ", ", " -> ");
}

std::string versions_unavailable_reason(const json::value& document) {
  const json::value& unavailable = member(document, "unavailable");
  for (std::string_view name : {"duplication.versions", "workspace"})
    if (const auto* reason = util::json_member(unavailable, name); reason && reason->is_string())
      return std::string(reason->get_string());
  return "no dependency resolution for this run";
}

void write_versions(const json::value& document, std::string& out) {
  const json::value& groups = member(document, "duplication.versions");
  if (!groups.is_array()) {
    out += fmt::format("  Multiple versions: unavailable: {}\n", versions_unavailable_reason(document));
    return;
  }
  if (groups.get_array().empty()) {
    out += "  Multiple versions: none found.\n";
    return;
  }
  for (const json::value& group : groups.get_array()) {
    out += fmt::format("  {}: {} ({})\n", member_text(group, "name"), member_text(group, "state"),
                       member_text(group, "explanation"));
    const json::value& versions = member(group, "versions");
    if (!versions.is_array()) continue;
    for (const json::value& version : versions.get_array())
      out += fmt::format("    {:<10} compile {:<12} via {}\n", member_text(version, "version"),
                         format_duration_ns(member(version, "observed_compile_ns")),
                         dependency_chain(member(version, "required_by")));
  }
}

void write_variants(const json::value& document, const SectionView& view, std::string& out) {
  const json::value& groups = member(document, "duplication.variants");
  if (!groups.is_array() || groups.get_array().empty()) {
    out += "  Build variants: none found among observed units.\n";
    return;
  }
  out += "  Build variants (same package built more than once):\n";
  std::size_t shown = view.limit ? *view.limit : view.queried ? groups.get_array().size() : kDefaultVariantGroups;
  for (const json::value& group : groups.get_array()) {
    if (shown-- == 0) break;
    out += fmt::format("    {}@{} [{}] {}: {}\n", member_text(group, "package"), member_text(group, "version"),
                       member_text(group, "kind"), member_text(group, "state"), join_values(member(group, "causes")));
    const json::value& variants = member(group, "variants");
    if (!variants.is_array()) continue;
    for (const json::value& variant : variants.get_array())
      out += fmt::format("      {:<6} {:<8} features [{}]  {}  dependents: {}\n", member_text(variant, "mode"),
                         member_text(variant, "role"), join_values(member(variant, "features")),
                         format_duration_ns(member(variant, "dur_ns")), join_values(member(variant, "dependents")));
  }
}

}  // namespace

void duplication_section_text(const json::value& document, std::string& out, const SectionView& view) {
  out += "Duplication\n";
  write_versions(document, out);
  write_variants(document, view, out);
  out += fmt::format("  duplicate units: {}   time: {}   bytes: {}\n",
                     value_text(member(document, "duplication.summary.duplicate_units")),
                     format_duration_ns(member(document, "duplication.summary.duplicate_time_ns")),
                     format_bytes(member(document, "duplication.summary.duplicate_bytes")));
}

}  // namespace render
