// The Recommendations section: the run's ranked recommendations, each with
// its gain, evidence, alternatives and how to verify and apply it.

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/sections.hpp"
#include "render/value_text.hpp"
#include "store/recommendations.hpp"

namespace render {

namespace {

namespace json = boost::json;

// Only a measured or modelled impact has amounts worth printing; anything
// else says so rather than showing figures nobody computed.
std::string gain_text(const store::RecommendationImpact& impact) {
  const std::string kind = impact.kind.value_or("");
  if (kind != "measured" && kind != "modeled") return "gain unknown (not measured)";
  std::string parts;
  if (impact.avoidable_time_ns) parts = format_duration_ns(impact.avoidable_time_ns) + " avoidable";
  if (impact.reclaimable_bytes)
    parts += (parts.empty() ? "" : ", ") + format_bytes(impact.reclaimable_bytes) + " reclaimable";
  return fmt::format("{}: {}", kind, parts);
}

void write_recommendation(const store::Recommendation& recommendation, std::size_t number, std::string& out) {
  const auto& r = recommendation;
  out += fmt::format("  {}. {}\n", number, r.title);
  out += fmt::format("     id {}   [{}]   confidence {}, risk {}, effort {}, {}\n", text_of(r.id), r.category,
                     r.confidence, r.risk, r.effort, gain_text(r.impact));
  for (const json::value& item : r.evidence) out += fmt::format("     - {}\n", value_text(item));
  if (r.alternatives) {
    out += "     alternatives (choose one):\n";
    for (const auto& alternative : *r.alternatives)
      out += fmt::format("       * {}: {}; suits {}\n", text_of(alternative.id), alternative.action, alternative.suits);
  }
  out += fmt::format("     verify: {}\n", text_of(r.verification));
  out += fmt::format("     constraints: {}\n", text_of(r.compatibility));
  out += fmt::format("     remediation: {}\n", text_of(r.remediation));
}

}  // namespace

void recommendations_section_text(const json::value& recommendations, std::string& out) {
  out += "Recommendations\n";
  const auto list = store::parse_recommendations(recommendations);
  if (list.empty()) {
    out += "  None: the recorded evidence supports no recommendation.\n";
    return;
  }
  std::size_t number = 0;
  for (const auto& recommendation : list) write_recommendation(recommendation, ++number, out);
}

}  // namespace render
