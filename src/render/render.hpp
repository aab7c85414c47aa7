#pragma once
// Texts of finished JSON documents for people: the analysis report of one
// run, whole or one section of it. Renderers read members by name, never
// fail, and append to a text that the command handler prints unchanged.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "render/section_view.hpp"

namespace render {

// The keys of a whole report, in report order.
inline constexpr std::array<std::string_view, 10> kReportSections = {
    "summary",     "timing",  "rebuilds", "duplication", "scripts",
    "proc-macros", "codegen", "cache",    "storage",     "recommendations"};

// The sections of `keys`, in that order, one empty line between them; a key
// of no section adds nothing but its separating line.
std::string analysis_report_text(const boost::json::value& document, std::span<const std::string_view> keys,
                                 const SectionView& view);

// "Run <id>  (<started>)" and the lines about the run as a whole.
void run_summary_text(const boost::json::value& document, std::string& out);

// "Timing", "Rebuild reasons", ...; a key of no section gives the key itself.
std::string_view section_title(std::string_view key);

}  // namespace render
