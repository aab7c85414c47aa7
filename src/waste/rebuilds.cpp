#include "waste/rebuilds.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "store/rebuilds_section.hpp"
#include "store/unit_index.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "waste/cost_order.hpp"
#include "waste/unit_index.hpp"

namespace waste {

namespace json = boost::json;

namespace {

struct Component {
  std::string_view label;
  std::string store::Fingerprint::*value;
  std::optional<std::string> store::StoredFingerprint::*stored;
};

constexpr Component kComponents[] = {
    {"compiler", &store::Fingerprint::compiler, &store::StoredFingerprint::compiler},
    {"target", &store::Fingerprint::target, &store::StoredFingerprint::target},
    {"profile", &store::Fingerprint::profile, &store::StoredFingerprint::profile},
    {"feature-set", &store::Fingerprint::features, &store::StoredFingerprint::features},
    {"rustflags", &store::Fingerprint::rustflags, &store::StoredFingerprint::rustflags},
    {"environment", &store::Fingerprint::environment, &store::StoredFingerprint::environment},
    {"source", &store::Fingerprint::source, &store::StoredFingerprint::source},
    {"generated-input", &store::Fingerprint::generated, &store::StoredFingerprint::generated},
    {"dependency", &store::Fingerprint::dependencies, &store::StoredFingerprint::dependencies},
};

constexpr std::string_view kScriptRanAgain = "the package's build script ran again and its outputs feed this unit";
constexpr std::string_view kSameFingerprint = "every fingerprint component matches the earlier build";

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

bool is_rebuilt(const store::Unit& unit) {
  return unit.freshness == "compiled" || unit.freshness == "restored" || unit.freshness == "failed";
}

// What one row says, before the unit's own members are put around it.
struct Verdict {
  std::string reason;
  std::string confidence = "high";
  std::string detail;
  std::vector<std::string> differing;
  std::vector<std::string> evidence;
};

// What the run tells about every unit at once.
struct RunContext {
  const std::vector<store::Unit>& units;
  const std::vector<std::vector<std::size_t>>& dependencies;
  const store::UnitIndex& index;
  std::set<std::pair<std::string, std::string>> scripts_ran;
};

// The unit's own fingerprint matches an earlier build: something outside
// it must explain why it was built again.
Verdict identical_build(const RunContext& run, const store::Unit& unit, const store::UnitEntry& entry, bool script_ran,
                        const std::vector<std::string>& rebuilt_dependencies) {
  const std::string& out_dir = entry.out_dir;
  if (out_dir != unit.out_dir)
    return {
        "cache-miss",
        "high",
        fmt::format("an identical unit was built before in {}; its artifact is not shared with this build directory",
                    out_dir),
        {},
        {std::string(kSameFingerprint), "the output directory differs"}};
  if (const auto& clean = run.index.last_clean_wall_ns) {
    const auto& built = entry.wall_ns;
    if (built ? *built < *clean : *clean != 0)
      return {"cache-miss",
              "high",
              "the artifact was removed by `cargo clean` after it was last built",
              {},
              {std::string(kSameFingerprint), "a successful `cargo clean` was recorded since"}};
  }
  if (script_ran)
    return {"build-script-input",
            "medium",
            "the package's build script ran again in this session",
            {},
            {"build script execution observed (invoked.timestamp)", "the unit's own sources are unchanged"}};
  if (!rebuilt_dependencies.empty())
    return {"dependency",
            "high",
            fmt::format("rebuilt because {} was rebuilt", join_limited(rebuilt_dependencies, 4)),
            {},
            {"the unit's own fingerprint is unchanged", "a direct dependency was recompiled in this session"}};
  auto compared = compare_unit_inputs(unit.local_inputs, entry.inputs);
  if (!compared.timestamp_only.empty())
    return {"source",
            "high",
            fmt::format("timestamp-only change (content identical): {}", join_limited(compared.timestamp_only, 4)),
            {"source"},
            {"file modification times differ while content digests match"}};
  return {"unknown",
          "low",
          "the fingerprint visible to Zelkorin is unchanged",
          {},
          {"evidence gap: Cargo's own fingerprint is not observable on a stable toolchain; possible causes include "
           "artifacts removed outside Cargo or inputs rustc did not list in its dep-info"}};
}

std::string codegen_text(const store::UnitEntry& entry) {
  std::vector<std::string> settings;
  for (const auto& [name, value] : entry.codegen) settings.push_back(fmt::format("{}={}", name, value));
  return join(settings, " ");
}

std::string codegen_text(const store::Unit& unit) {
  std::vector<std::string> settings;
  for (const auto& [name, value] : unit.codegen) settings.push_back(fmt::format("{}={}", name, value));
  return join(settings, " ");
}

std::string features_text(const store::UnitEntry& entry) { return join(entry.features, ", "); }

// The earlier variant closest to the unit names what changed.
Verdict changed_build(const store::Unit& unit, const std::vector<store::UnitEntry>& earlier, bool script_ran) {
  const store::UnitEntry* compared = nullptr;
  std::vector<std::string> differing;
  for (const auto& entry : earlier) {
    auto labels = differing_fingerprint_components(unit.fingerprint, entry);
    if (!compared || labels.size() < differing.size()) {
      compared = &entry;
      differing = std::move(labels);
    }
  }
  const std::string run_text = compared->run;
  const std::string first = differing.empty() ? "unknown" : differing.front();
  Verdict verdict;
  verdict.evidence.push_back(fmt::format("fingerprint components that differ from run {}: {}", run_text,
                                         differing.empty() ? std::string("none") : join(differing, ", ")));
  verdict.differing = std::move(differing);
  verdict.reason = first;
  if (first == "source") {
    auto changes = compare_unit_inputs(unit.local_inputs, compared->inputs).changes;
    verdict.detail = fmt::format("changed: {}", join_limited(changes, 5));
  } else if (first == "profile") {
    verdict.detail = fmt::format("profile settings [{}] -> [{}]", codegen_text(*compared), codegen_text(unit));
  } else if (first == "compiler") {
    verdict.detail = "the compiler binary or selected toolchain changed";
  } else if ((first == "dependency" || first == "generated-input") && script_ran) {
    verdict.reason = "build-script-input";
    verdict.confidence = "medium";
    verdict.detail = kScriptRanAgain;
  } else if (first == "dependency") {
    verdict.detail = "the set of dependency artifacts this unit links against changed";
  } else if (first == "feature-set") {
    verdict.detail = fmt::format("features [{}] -> [{}]", features_text(*compared), join(unit.features, ", "));
  } else if (first == "unknown") {
    verdict.confidence = "low";
    verdict.detail = "the unit identity changed without a visible component difference";
  } else {
    verdict.detail = fmt::format("{} changed since run {}", first, run_text);
  }
  return verdict;
}

Verdict decide(const RunContext& run, std::size_t position, const std::vector<store::UnitEntry>* earlier) {
  const store::Unit& unit = run.units[position];
  if (!earlier || earlier->empty())
    return {"new",
            "high",
            "first time this unit is observed; nothing to compare against",
            {},
            {"no earlier fingerprint in the unit index"}};
  std::vector<std::string> rebuilt_dependencies;
  if (position < run.dependencies.size())
    for (std::size_t dependency : run.dependencies[position])
      if (dependency < run.units.size() && is_rebuilt(run.units[dependency]) &&
          run.units[dependency].kind != "build-script-run")
        rebuilt_dependencies.push_back(run.units[dependency].crate_name);
  const bool script_ran = unit.kind != "build-script" && run.scripts_ran.contains({unit.package, unit.version});
  for (const auto& entry : *earlier)
    if (entry.exact_id == unit.exact_id) return identical_build(run, unit, entry, script_ran, rebuilt_dependencies);
  return changed_build(unit, *earlier, script_ran);
}

std::uint64_t known_unit_entries(const store::UnitIndex& index) {
  std::uint64_t count = 0;
  for (const auto& [key, entries] : index.units) count = util::saturating_add(count, entries.size());
  return count;
}

}  // namespace

std::vector<std::string> differing_fingerprint_components(const store::Fingerprint& current,
                                                          const store::UnitEntry& entry) {
  std::vector<std::string> labels;
  for (const auto& component : kComponents) {
    const auto& stored = entry.fingerprint.*component.stored;
    if (!stored || *stored != current.*component.value) labels.emplace_back(component.label);
  }
  return labels;
}

InputChanges compare_unit_inputs(const std::map<std::string, store::InputFile>& current,
                                 const std::map<std::string, store::StoredInput>& earlier) {
  InputChanges result;
  for (const auto& [path, input] : current) {
    const auto before = earlier.find(path);
    if (before == earlier.end()) {
      result.changes.push_back(fmt::format("{} (added)", path));
      continue;
    }
    if (before->second.identity != input.identity) {
      result.changes.push_back(fmt::format("{} (modified)", path));
      continue;
    }
    if (before->second.mtime_ns != input.mtime_ns) result.timestamp_only.push_back(path);
  }
  for (const auto& [path, input] : earlier)
    if (!current.contains(path)) result.changes.push_back(fmt::format("{} (removed)", path));
  return result;
}

std::string join_limited(const std::vector<std::string>& texts, std::size_t limit) {
  if (texts.size() <= limit) return join(texts, ", ");
  std::vector<std::string> shown(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(limit));
  return fmt::format("{}, ... (+{})", join(shown, ", "), texts.size() - limit);
}

void sort_by_cost(json::array& rows) { sort_by_member(rows, "cost_ns"); }

store::RebuildsSection rebuilds_section(const std::vector<store::Unit>& units,
                                        const std::vector<std::vector<std::size_t>>& dependencies,
                                        const store::UnitIndex& index, const std::vector<json::object>& build_scripts) {
  RunContext run{units, dependencies, index, {}};
  for (const auto& script : build_scripts) {
    const auto* ran = script.if_contains("ran_in_session");
    const auto* package = util::text_of(script.if_contains("package"));
    const auto* version = util::text_of(script.if_contains("version"));
    if (ran && ran->is_bool() && ran->get_bool() && package && version)
      run.scripts_ran.emplace(std::string(*package), std::string(*version));
  }

  store::RebuildsSection section;
  auto& rows = section.units;
  std::uint64_t previously_known = 0;
  for (std::size_t position = 0; position < units.size(); ++position) {
    const store::Unit& unit = units[position];
    if (!is_rebuilt(unit) || unit.kind == "build-script-run") continue;
    const auto* earlier = unit_entries(index, unit.logical_key);
    if (earlier && !earlier->empty()) ++previously_known;
    Verdict verdict = decide(run, position, earlier);
    rows.push_back({unit.id, unit.logical_key, unit.package, unit.version, unit.kind, unit.mode,
                    std::move(verdict.reason), std::move(verdict.detail), std::move(verdict.differing),
                    std::move(verdict.evidence), std::move(verdict.confidence), unit.duration_ns.value_or(0)});
  }
  sort_costliest_first(rows, [](const store::RebuildRow& row) { return row.cost_ns; });

  std::map<std::string, store::ReasonTotals> by_reason;
  std::uint64_t known_time = 0;
  for (const auto& row : rows) {
    const std::string& reason = *row.reason;
    const std::uint64_t cost = *row.cost_ns;
    auto& totals = by_reason[reason];
    ++totals.units;
    totals.time_ns = util::saturating_add(totals.time_ns, cost);
    if (reason != "new") known_time = util::saturating_add(known_time, cost);
  }

  const std::uint64_t known = known_unit_entries(index);
  auto& summary = section.summary;
  summary.units_compiled = rows.size();
  summary.previously_known = previously_known;
  summary.known_units_in_index = known;
  if (known != 0)
    summary.invalidated_ratio =
        std::round(static_cast<double>(previously_known) / static_cast<double>(known) * 1000.0) / 1000.0;
  summary.rebuild_time_of_known_units_ns = known_time;
  summary.by_reason.assign(by_reason.begin(), by_reason.end());
  return section;
}

}  // namespace waste
