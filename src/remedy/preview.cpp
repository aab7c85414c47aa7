// Previews: each recommendation of a run dispatched by its rule to a patch
// or to guidance, and the patch records stored for apply and rollback.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "remedy/patch.hpp"
#include "remedy/record.hpp"
#include "remedy/remedy.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"
#include "util/time.hpp"

namespace remedy {
namespace {

namespace json = boost::json;

constexpr std::string_view kGenericGuidance =
    "no file change is associated with this recommendation; follow its verification procedure";

struct Guidance {
  std::string_view rule;
  std::string_view text;
};

constexpr Guidance kGuidance[] = {
    {"stale_artifacts",
     "inspect the plan with `zelko inventory`; Zelkorin's cache removes whole build directories when it needs the "
     "space (`zelko gc`)"},
    {"feature_variant_duplication",
     "make the dependents listed in the evidence request the same feature set, for example via "
     "`[workspace.dependencies]`"},
    {"duplicate_dependency_versions",
     "unify with `cargo update -p <name>` or by aligning the version requirements shown in the evidence; review the "
     "resulting Cargo.lock diff"},
    {"build_script_broad_invalidation",
     "declare the script's inputs with `println!(\"cargo::rerun-if-changed=<path>\")` / "
     "`cargo::rerun-if-env-changed=<VAR>` for every file, directory and variable it reads. Zelkorin does not "
     "generate these lines: it cannot prove what the script reads"},
};

std::string_view guidance_text(std::string_view rule) {
  for (const auto& entry : kGuidance)
    if (entry.rule == rule) return entry.text;
  return kGenericGuidance;
}

std::string workload_of(const json::value& report) {
  const auto policy = store::policy_of(report);
  const auto* workload = policy.workload.if_string();
  return workload ? std::string(*workload) : "local-dev";
}

util::Result<json::value> cache_strategy_preview(const json::value& report, const store::Recommendation& recommendation,
                                                 const std::filesystem::path& workspace_root,
                                                 const std::optional<std::string>& requested_alternative) {
  static const std::vector<store::RecommendationAlternative> none;
  const auto& list = recommendation.alternatives ? *recommendation.alternatives : none;
  const store::RecommendationAlternative* chosen = nullptr;
  if (requested_alternative) {
    for (const auto& alternative : list)
      if (const auto* id = alternative.id.if_string(); id && *id == *requested_alternative) {
        chosen = &alternative;
        break;
      }
    if (!chosen)
      return util::fail(fmt::format("recommendation {} has no alternative `{}` (available: {})",
                                    util::json_compact(recommendation.id), *requested_alternative,
                                    fmt::join(alternative_ids(list), ", ")));
  } else {
    if (list.empty()) return util::fail("the recommendation lists no alternatives");
    chosen = &list.front();
  }
  const std::string id = util::text_or_empty(&chosen->id);
  const std::string value = id == "disable-incremental" ? "\"off\"" : "\"cargo-default\"";
  const std::string summary = fmt::format("{} ({})", chosen->action, id);
  auto record =
      patch_preview(recommendation, workspace_root, workspace_config_patch(workload_of(report), value, summary));
  record.as_object()["alternative"] = chosen->id;
  return record;
}

util::Result<json::value> preview_one(const json::value& report, const store::Recommendation& recommendation,
                                      const std::filesystem::path& workspace_root,
                                      const std::optional<std::string>& requested_alternative) {
  const std::string& rule = recommendation.rule;
  if (rule == "cache_strategy_choice")
    return cache_strategy_preview(report, recommendation, workspace_root, requested_alternative);
  if (rule == "dev_dependency_debuginfo")
    return patch_preview(recommendation, workspace_root, cargo_toml_debuginfo_patch());
  return guidance_record(recommendation, guidance_text(rule));
}

// What an earlier record of the same id went through, kept when a new
// preview replaces it: its own history, and its outcome when it had one.
json::array carried_history(const std::filesystem::path& path) {
  auto old = util::read_json_file(path);
  if (!old || !old->is_object()) return {};
  json::array history;
  if (const auto* earlier = util::json_member(*old, "history"); earlier && earlier->is_array())
    history = earlier->get_array();
  const std::string state = util::json_str_field(*old, "state");
  if (state == "applied" || state == "reverted") {
    json::object entry;
    for (const char* name : {"state", "previewed_at", "applied_at", "reverted_at", "failure"})
      entry[name] = util::copy_or_null(util::member_of(&*old, name));
    history.push_back(std::move(entry));
  }
  return history;
}

}  // namespace

bool recommendation_id_matches(const std::optional<std::string>& requested_id,
                               const store::Recommendation& recommendation) {
  if (!requested_id) return true;
  const auto* id = recommendation.id.if_string();
  return id && *id == *requested_id;
}

std::vector<std::string> alternative_ids(const std::vector<store::RecommendationAlternative>& alternatives) {
  std::vector<std::string> ids;
  for (const auto& alternative : alternatives)
    if (const auto* id = alternative.id.if_string()) ids.emplace_back(*id);
  return ids;
}

util::Result<std::vector<json::value>> preview_remediations(const json::value& report,
                                                            const std::filesystem::path& workspace_root,
                                                            const std::optional<std::string>& requested_id,
                                                            const std::optional<std::string>& requested_alternative) {
  std::vector<store::Recommendation> selected;
  for (auto& recommendation : store::recommendations_of(report))
    if (recommendation_id_matches(requested_id, recommendation)) selected.push_back(std::move(recommendation));
  if (requested_id && selected.empty()) {
    const json::value run_id = util::copy_or_null(util::member_of(util::member_of(&report, "run"), "id"));
    return util::fail(
        fmt::format("no recommendation with id `{}` in run {}", *requested_id, util::json_compact(run_id)));
  }
  std::vector<json::value> records;
  for (const auto& recommendation : selected) {
    auto record = preview_one(report, recommendation, workspace_root, requested_alternative);
    if (!record) return util::fail(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

util::Result<void> store_preview(const store::WorkspaceStore& store, const std::filesystem::path& workspace_root,
                                 const std::vector<json::value>& records) {
  util::LockFile lock;
  for (const auto& record : records) {
    const auto* id = util::json_member(record, "id");
    if (!id || !id->is_string()) continue;
    auto path = record_path(store, id->get_string());
    if (!path) continue;
    // An apply or rollback in between would otherwise be missing from the
    // history carried over.
    if (!lock.held()) {
      auto taken = lock_records(store);
      if (!taken) return util::fail(fmt::format("could not store remediation preview: {}", taken.error().message));
      lock = std::move(*taken);
    }
    json::object stored = record.as_object();
    stored["workspace_root"] = workspace_root.string();
    stored["previewed_at"] = util::format_rfc3339_ns(util::now_unix_ns());
    if (auto history = carried_history(*path); !history.empty()) stored["history"] = std::move(history);
    if (auto written = write_record(*path, stored); !written)
      return util::fail(fmt::format("could not store remediation preview: {}", written.error().message));
  }
  return {};
}

}  // namespace remedy
