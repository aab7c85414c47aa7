#include "render/inventory_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "render/members.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "util/json_fields.hpp"

namespace render {

namespace json = boost::json;

namespace {

constexpr std::size_t kPlanCandidateRows = 25;

std::uint64_t bytes_key(const json::value& value) { return is_unsigned(value) ? value.to_number<std::uint64_t>() : 0; }

// An unsigned size other than 0: the optional lines print only then.
bool nonzero_size(const json::value& value) { return bytes_key(value) != 0; }

std::vector<TableRow> category_rows(const json::value& categories) {
  std::vector<KeyedRow> keyed;
  if (categories.is_object())
    for (const auto& [name, counts] : categories.get_object())
      keyed.push_back({bytes_key(member(counts, "allocated_bytes")),
                       {std::string(name), format_bytes(member(counts, "allocated_bytes")),
                        format_bytes(member(counts, "logical_bytes")), value_text(member(counts, "files"))}});
  sort_by_bytes(keyed);
  std::vector<TableRow> rows;
  for (auto& row : keyed) rows.push_back(std::move(row.second));
  return rows;
}

std::vector<TableRow> reclaimability_rows(const json::value& classes) {
  std::vector<TableRow> rows;
  if (classes.is_object())
    for (const auto& [name, counts] : classes.get_object())
      rows.push_back(
          {std::string(name), format_bytes(member(counts, "allocated_bytes")), value_text(member(counts, "files"))});
  return rows;
}

}  // namespace

void sort_by_bytes(std::vector<KeyedRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.first > b.first; });
}

void storage_inventory_text(const json::value& inventory, std::string& out) {
  out +=
      fmt::format("  {}: {} allocated, {} logical, {} files{}\n", member_text(inventory, "root"),
                  format_bytes(member(inventory, "allocated_bytes")), format_bytes(member(inventory, "logical_bytes")),
                  value_text(member(inventory, "files")),
                  util::is_true(&member(inventory, "complete")) ? "" : "  [partial: some entries could not be read]");
  text_table(out, {"CATEGORY", "ALLOCATED", "LOGICAL", "FILES"}, category_rows(member(inventory, "categories")));
  text_table(out, {"RECLAIMABILITY", "ALLOCATED", "FILES"}, reclaimability_rows(member(inventory, "reclaimability")));
  if (const auto& hardlinked = member(inventory, "hardlink_duplicate_bytes_excluded"); nonzero_size(hardlinked))
    out += fmt::format("  hard-linked copies counted once: {} excluded\n", format_bytes(hardlinked));
  if (const auto& shared = member(inventory, "shared_outside_bytes"); nonzero_size(shared))
    out += fmt::format(
        "  shared with other directories (Zelkorin's artifact cache links outputs): {}; deleting them here frees "
        "nothing\n",
        format_bytes(shared));
  if (const auto& samples = member(inventory, "errors.samples"); samples.is_array())
    for (const auto& sample : samples.get_array()) out += fmt::format("  unreadable: {}\n", value_text(sample));
}

void stale_candidates_table(const json::value& inventory, std::optional<std::size_t> limit, std::string& out) {
  std::vector<TableRow> rows;
  if (const auto& candidates = member(inventory, "gc_plan.candidates"); candidates.is_array()) {
    for (const auto& candidate : candidates.get_array()) {
      if (limit && rows.size() >= *limit) break;
      rows.push_back({std::string(member_text(candidate, "group")), std::string(member_text(candidate, "category")),
                      format_bytes(member(candidate, "allocated_bytes")),
                      value_text(member(candidate, "age_days")) + "d", std::string(member_text(candidate, "reason"))});
    }
  }
  if (rows.empty())
    out += "  No candidates: nothing is both rebuildable and stale.\n";
  else
    text_table(out, {"CANDIDATE", "CATEGORY", "ALLOCATED", "AGE", "WHY"}, rows);
}

void gc_plan_text(const json::value& inventory, std::string& out) {
  const auto& plan = member(inventory, "gc_plan");
  out += fmt::format("Stale in {}\n", member_text(inventory, "root"));
  out +=
      fmt::format("  scope: rebuildable output unused for more than {} days\n", value_text(member(plan, "stale_days")));
  out += fmt::format("  estimated reclaimable: {} in {} group(s)\n", format_bytes(member(plan, "candidate_bytes")),
                     value_text(member(plan, "candidate_groups")));
  if (const auto& blocked = member(plan, "blocked_by"); blocked.is_string())
    out += fmt::format("  BLOCKED: {} (reclaimable now: {})\n", std::string_view(blocked.get_string()),
                       format_bytes(member(plan, "reclaimable_now_bytes")));
  const auto& estimate = member(plan, "regeneration_estimate");
  out += fmt::format("  cost to regenerate: {} ({} unit(s) with measured cost, {} unknown)\n",
                     format_duration_ns(member(estimate, "compile_time_ns")),
                     value_text(member(estimate, "units_with_known_cost")),
                     value_text(member(estimate, "units_with_unknown_cost")));
  if (const auto& budget = member(plan, "size_budget"); budget.is_object())
    out += fmt::format("  size budget {}: currently {}, {} after the plan, {}\n",
                       format_bytes(member(budget, "target_bytes")), format_bytes(member(budget, "current_bytes")),
                       format_bytes(member(budget, "after_plan_bytes")),
                       util::is_true(&member(budget, "met_by_plan")) ? "met" : "NOT met by stale output alone");
  stale_candidates_table(inventory, kPlanCandidateRows, out);
  out +=
      "  Nothing was deleted: Zelkorin's cache removes whole build directories when it needs the space (`zelko gc`), "
      "and `cargo clean` is unchanged.\n";
}

}  // namespace render
