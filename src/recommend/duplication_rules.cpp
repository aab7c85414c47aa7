#include "recommend/duplication_rules.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "recommend/recommendation.hpp"
#include "recommend/report_fields.hpp"
#include "store/run_report.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace recommend {

namespace json = boost::json;

namespace {

// The text after every leading repetition of `prefix`, when the text is at
// least as long as the prefix and starts with it.
std::optional<std::string_view> after_prefixes(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// All but the largest of the times: what the duplicates cost on top of the
// one build that has to stay. Summed without the largest, so that a
// saturated sum cannot swallow the others.
std::uint64_t all_but_largest(const std::vector<std::uint64_t>& times) {
  if (times.empty()) return 0;
  const auto largest = std::max_element(times.begin(), times.end());
  std::uint64_t sum = 0;
  for (auto it = times.begin(); it != times.end(); ++it)
    if (it != largest) sum = util::saturating_add(sum, *it);
  return sum;
}

bool caused_by_features_alone(const store::VariantGroup& row) {
  std::vector<std::string_view> texts;
  for (const auto& cause : row.causes)
    if (cause.is_string()) texts.emplace_back(cause.get_string());
  return texts.size() == 1 && texts.front() == "feature-set";
}

bool every_variant_has_dependents(const std::vector<store::BuildVariant>& variants) {
  return std::all_of(variants.begin(), variants.end(),
                     [](const store::BuildVariant& variant) { return !variant.dependents.empty(); });
}

}  // namespace

std::string describe_source(const json::value& source) {
  if (!source.is_string()) return "a local path";
  const std::string_view text = source.get_string();
  if (auto rest = after_prefixes(text, "registry+")) return fmt::format("the registry {}", *rest);
  if (auto rest = after_prefixes(text, "git+")) return fmt::format("git {}", *rest);
  return std::string(text);
}

void add_duplicate_versions(const json::value& report, json::array& out) {
  const auto rows = store::duplication_of(report).versions;
  if (!rows) return;
  for (const auto& row : *rows) {
    if (row.state != "separate-sources") continue;
    const std::string& name = row.name;
    const auto& versions = row.versions;
    std::vector<std::string> evidence;
    std::vector<std::uint64_t> times;
    for (const auto& version : versions) {
      evidence.push_back(fmt::format("{} from {} is required via {}", util::text_or_empty(&version.version),
                                     describe_source(version.source), join_texts(version.required_by, " -> ")));
      if (auto time = version.observed_compile_ns) times.push_back(*time);
    }
    evidence.emplace_back("the versions are SemVer-compatible; Cargo keeps them apart because their sources differ");
    const bool all_observed = !versions.empty() && times.size() == versions.size();
    auto record = new_recommendation({
        .id = fmt::format("rec:duplicate-versions:{}", name),
        .rule = "duplicate_dependency_versions",
        .category = "dependencies",
        .title = fmt::format("`{}` is built from {} different sources", name, versions.size()),
        .evidence = std::move(evidence),
        .confidence = "medium",
        .risk = "medium",
        .effort = "low",
        .impact = all_observed ? saving_impact("measured", "avoidable_time_ns", all_but_largest(times),
                                               "observed compile time of all but the most expensive version, on a "
                                               "clean build")
                               : unknown_impact("not every version was observed compiling, so the saving cannot be "
                                                "stated"),
        .verification = "point every dependent at one source of the crate (the same registry, git or path "
                        "dependency, or a `[patch]` entry), then `cargo tree -d` and the project's tests",
        .compatibility = "a dependent may use another source on purpose (a fork, a local checkout); the change must "
                         "be reviewed",
        .remediation = "review_required",
    });
    set_impacted_scenarios(record, {"clean"});
    out.emplace_back(std::move(record));
  }
}

void add_feature_variants(const json::value& report, json::array& out) {
  for (const auto& row : store::duplication_of(report).variants) {
    const auto& variants = row.variants;
    if (!caused_by_features_alone(row) || !every_variant_has_dependents(variants)) continue;
    const std::string& package = row.package;
    const std::string& version = row.version;
    std::vector<std::string> evidence;
    std::vector<std::uint64_t> times;
    for (const auto& variant : variants) {
      evidence.push_back(fmt::format("features [{}] requested by {}", join_texts(variant.features, ", "),
                                     join_texts(variant.dependents, ", ")));
      if (auto time = variant.dur_ns) times.push_back(*time);
    }
    auto record = new_recommendation({
        .id = fmt::format("rec:feature-variants:{}@{}", package, version),
        .rule = "feature_variant_duplication",
        .category = "dependencies",
        .title =
            fmt::format("`{}` {} is compiled {} times with different feature sets", package, version, variants.size()),
        .evidence = std::move(evidence),
        .confidence = "medium",
        .risk = "medium",
        .effort = "medium",
        .impact = saving_impact("measured", "avoidable_time_ns", all_but_largest(times),
                                "observed compile time of all but the most expensive variant"),
        .verification = "make the listed dependents request the same features (for example through "
                        "`[workspace.dependencies]`), rebuild, and check `zelko analyze duplication`",
        .compatibility = "enabling a feature for every dependent changes what those crates compile against; "
                         "disabling one may remove functionality a dependent needs",
        .remediation = "review_required",
    });
    set_impacted_scenarios(record, {"clean"});
    out.emplace_back(std::move(record));
  }
}

}  // namespace recommend
