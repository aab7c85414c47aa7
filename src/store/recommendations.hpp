#pragma once
// The run report's `recommendations`: the run's proposals for one change
// each, ranked, with the evidence that triggered them.
//
//   [ { "id", "rule", "category", "title", "status", "evidence": [text],
//       "impacted_scenarios": [text], "confidence", "risk", "effort",
//       "impact": { "kind", "avoidable_time_ns" (when a time is saved),
//                   "reclaimable_bytes" (when space is saved), "basis" },
//       "verification", "compatibility", "remediation",
//       then only where the rule gives them: "tradeoff": {...},
//       "alternatives": [ { "id", "action", "suits", "default_for",
//                           "config" (when it changes a setting) } ],
//       "choice", and last "score" } ]

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

// What the change could save, and how that was found.
struct RecommendationImpact {
  // "measured", "modeled" or "unknown"; nothing when it is no text.
  std::optional<std::string> kind;
  std::optional<std::uint64_t> avoidable_time_ns;
  std::optional<std::uint64_t> reclaimable_bytes;
  std::string basis;

  bool operator==(const RecommendationImpact&) const = default;
};

// One of the mutually exclusive ways a recommendation offers.
struct RecommendationAlternative {
  // Kept as the file holds it: a remediation hands the chosen one on.
  boost::json::value id;
  std::string action;
  std::string suits;
  // The workload it is the default of, or nothing.
  std::optional<std::string> default_for;
  std::optional<std::string> config;

  bool operator==(const RecommendationAlternative&) const = default;
};

struct Recommendation {
  // The members a remediation record hands on are kept as the file holds
  // them; a reader shows them when they are texts.
  boost::json::value id;
  std::string rule;
  std::string category;
  std::string title;
  std::string status;
  // Each shown as it stands.
  std::vector<boost::json::value> evidence;
  std::vector<std::string> impacted_scenarios;
  std::string confidence;
  std::string risk;
  std::string effort;
  RecommendationImpact impact;
  boost::json::value verification;
  boost::json::value compatibility;
  boost::json::value remediation;
  // Handed on; no reader interprets it.
  std::optional<boost::json::value> tradeoff;
  std::optional<std::vector<RecommendationAlternative>> alternatives;
  std::optional<std::string> choice;
  // Nothing before the record is scored.
  std::optional<double> score;

  bool operator==(const Recommendation&) const = default;
};

boost::json::object serialize(const RecommendationImpact& impact);
boost::json::object serialize(const RecommendationAlternative& alternative);
boost::json::object serialize(const Recommendation& recommendation);
boost::json::array serialize(const std::vector<Recommendation>& recommendations);

// Texts that are missing or of another type read as "" (the impact's kind as
// nothing), amounts that are no unsigned numbers as nothing, and a list that
// is no array as empty (the alternatives as none); a value that is no object
// reads as a record with nothing in it.
Recommendation parse_recommendation(const boost::json::value& value);
// Every element of an array is a record, whatever it holds; anything else
// reads as no recommendations.
std::vector<Recommendation> parse_recommendations(const boost::json::value& value);

}  // namespace store
