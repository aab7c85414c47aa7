// The inventory and stale-output plan texts, byte for byte, and their
// fallbacks on damaged inventories.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "json_damage.hpp"
#include "render/inventory_text.hpp"
#include "render/sections.hpp"

namespace {

namespace json = boost::json;

// A blocked plan with a size budget and 30 candidates, largest first as the
// inventory orders them: 30 MiB down to 1 MiB.
json::value inventory_with_candidates() {
  // The sizes are chosen so the expected texts can be checked by hand: 3221225472 bytes is 3.0
  // GiB, 536870912 is 512.0 MiB, and incremental's 534773760 logical bytes is 510.0 MiB. The
  // fingerprint category has no allocated_bytes, so its allocated cell reads "unavailable". The
  // candidates array starts empty and is filled below. A text blocked_by and a budget with
  // met_by_plan true give the plan its BLOCKED and "met" lines.
  auto inventory = json::parse(R"({
    "root": "/w/target", "scanned_at": "2026-12-15T04:00:00.000Z", "complete": true,
    "errors": {"count": 0, "samples": []},
    "files": 1516, "logical_bytes": 4292870144, "allocated_bytes": 4294967296,
    "hardlink_duplicate_bytes_excluded": 0, "shared_outside_bytes": 0, "symlinks_not_followed": 0,
    "categories": {
      "final": {"files": 4, "logical_bytes": 536870912, "allocated_bytes": 536870912},
      "dependency": {"files": 1200, "logical_bytes": 3221225472, "allocated_bytes": 3221225472},
      "incremental": {"files": 300, "logical_bytes": 534773760, "allocated_bytes": 536870912},
      "fingerprint": {"files": 12, "logical_bytes": 1536}},
    "reclaimability": {
      "rebuildable": {"files": 900, "logical_bytes": 2147483648, "allocated_bytes": 2147483648},
      "required": {"files": 4, "logical_bytes": 536870912, "allocated_bytes": 536870912},
      "reusable": {"files": 612, "logical_bytes": 1610612736, "allocated_bytes": 1610612736}},
    "active": {"cargo_lock_held": false, "zelko_sessions": ["01JF0"]},
    "gc_plan": {
      "mode": "dry-run", "stale_days": 30, "candidate_groups": 30, "candidate_bytes": 2147483648,
      "reclaimable_now_bytes": 0,
      "blocked_by": "an active build owns this directory; nothing may be removed while it runs",
      "regeneration_estimate": {"kind": "measured", "compile_time_ns": 125300000000,
                                "units_with_known_cost": 28, "units_with_unknown_cost": 2},
      "size_budget": {"target_bytes": 3221225472, "current_bytes": 4294967296, "after_plan_bytes": 2147483648,
                      "met_by_plan": true},
      "candidates": [], "candidates_truncated": false},
    "notes": ["copy-on-write clones (reflinks) cannot be detected portably; cloned files are counted at full size"]
  })");
  // A reference into the parsed value, so the rows pushed below land in the inventory that is
  // returned.
  auto& candidates = inventory.at("gc_plan").at("candidates").as_array();
  // Row i holds (30 - i) MiB. For i = 0 that is dep00 at 31457280 bytes, 30.0 MiB, and for i = 29
  // it is dep29 at 1 MiB, so the document order is already largest first. logical_bytes is a
  // signed JSON number and allocated_bytes an unsigned one, so both kinds reach the formatter.
  // Every row has a null regeneration_cost_ns.
  for (int i = 0; i < 30; ++i)
    candidates.push_back(json::object{{"category", "dependency"},
                                      {"group", fmt::format("unit:dep{:02}-00112233aabbccdd", i)},
                                      {"files", 10},
                                      {"logical_bytes", (30 - i) * 1048576},
                                      {"allocated_bytes", std::uint64_t((30 - i) * 1048576)},
                                      {"shared_outside_bytes", 0},
                                      {"age_days", 45},
                                      {"reason", "unit not used by any recorded build within the staleness window"},
                                      {"regeneration_cost_ns", nullptr}});
  return inventory;
}

// Category rows go largest allocated size first. final and incremental tie at 536870912 allocated
// bytes and keep their document order, and fingerprint, with no allocated size, comes last. The
// reclaimability rows come as rebuildable, required, reusable, even though reusable's 1.5 GiB is
// more than required's 512.0 MiB. The totals line rounds 4292870144 logical bytes up to 4.0 GiB.
// Zero hard-link and shared sizes, no error samples and complete true add no further lines, and
// the notes member is never shown.
constexpr std::string_view kInventoryText =
    "  /w/target: 4.0 GiB allocated, 4.0 GiB logical, 1516 files\n"
    "  CATEGORY     ALLOCATED    LOGICAL    FILES\n"
    "  dependency   3.0 GiB      3.0 GiB    1200\n"
    "  final        512.0 MiB    512.0 MiB  4\n"
    "  incremental  512.0 MiB    510.0 MiB  300\n"
    "  fingerprint  unavailable  1.5 KiB    12\n"
    "  RECLAIMABILITY  ALLOCATED  FILES\n"
    "  rebuildable     2.0 GiB    900\n"
    "  required        512.0 MiB  4\n"
    "  reusable        1.5 GiB    612\n";

// The last line of every stale-output plan, including the plans of the damaged inventories checked
// at the end of this file.
constexpr std::string_view kClosingLine =
    "  Nothing was deleted: Zelkorin's cache removes whole build directories when it needs the space (`zelko gc`), "
    "and `cargo clean` is unchanged.\n";

TEST(InventoryText, TotalsAndTablesLargestCategoryFirst) {
  // Starting with text already in place shows that storage_inventory_text appends to its output
  // rather than replacing it.
  std::string out = "kept\n";
  render::storage_inventory_text(inventory_with_candidates(), out);
  EXPECT_EQ(out, "kept\n" + std::string(kInventoryText));
}

TEST(InventoryText, PlanShowsTwentyFiveOfThirtyCandidates) {
  std::string out;
  render::gc_plan_text(inventory_with_candidates(), out);
  // The header lines trace the inventory. candidate_bytes 2147483648 and candidate_groups 30 give
  // "2.0 GiB in 30 group(s)". reclaimable_now_bytes 0 is "0 B" after the blocking reason.
  // 125300000000 ns is 2m05.3s, and the three budget sizes are 3, 4 and 2 GiB.
  std::string want =
      "Stale in /w/target\n"
      "  scope: rebuildable output unused for more than 30 days\n"
      "  estimated reclaimable: 2.0 GiB in 30 group(s)\n"
      "  BLOCKED: an active build owns this directory; nothing may be removed while it runs (reclaimable now: 0 B)\n"
      "  cost to regenerate: 2m05.3s (28 unit(s) with measured cost, 2 unknown)\n"
      "  size budget 3.0 GiB: currently 4.0 GiB, 2.0 GiB after the plan, met\n"
      "  CANDIDATE                    CATEGORY    ALLOCATED  AGE  WHY\n";
  // Without a limit the plan lists 25 rows, dep00 to dep24, in the inventory's order. The size is
  // padded to nine, the width of the ALLOCATED header, because "30.0 MiB" is only eight characters
  // long.
  for (int i = 0; i < 25; ++i)
    want += fmt::format(
        "  unit:dep{:02}-00112233aabbccdd  dependency  {:<9}  45d  unit not used by any recorded build "
        "within the staleness window\n",
        i, fmt::format("{}.0 MiB", 30 - i));
  // The closing line follows the 25th row directly, and no line mentions the five rows left out.
  want += kClosingLine;
  EXPECT_EQ(out, want);

  std::string limited;
  // An explicit limit of 2 keeps the first two rows under the same header and column widths, with
  // nothing before or after them.
  render::stale_candidates_table(inventory_with_candidates(), 2, limited);
  EXPECT_EQ(limited,
            "  CANDIDATE                    CATEGORY    ALLOCATED  AGE  WHY\n"
            "  unit:dep00-00112233aabbccdd  dependency  30.0 MiB   45d  unit not used by any recorded build within "
            "the staleness window\n"
            "  unit:dep01-00112233aabbccdd  dependency  29.0 MiB   45d  unit not used by any recorded build within "
            "the staleness window\n");
  std::string unlimited;
  // With no limit the table keeps all 30 rows, so dep29 shows; it lies beyond the plan's 25.
  render::stale_candidates_table(inventory_with_candidates(), std::nullopt, unlimited);
  EXPECT_NE(unlimited.find("unit:dep29-"), std::string::npos);
}

// In the first case, complete false adds the partial marker. 1024 bytes is "1.0 KiB" while 1000
// bytes stays "1000 B". A missing categories member leaves the header alone. Non-zero hard-link
// and shared sizes each add a line. Each error sample gets a line, the number 7 printed as is,
// while the count of 2 is not shown. In the plan, a null blocked_by adds no BLOCKED line, an unmet
// budget reads "NOT met", and an empty candidate list gives its own sentence.
TEST(InventoryText, OptionalLinesAndFallbacks) {
  struct Case {
    const char* inventory;
    const char* text;
    const char* plan;
  };
  // In the second case, the text "true" does not count as complete, so the text is marked partial.
  // A float or text size adds no hard-link or shared line. A samples text gives no unreadable
  // lines, and a categories array gives the header alone. A null size budget and a numeric
  // blocked_by add no plan lines. A candidate whose members are all unusable still gets a row of
  // blank and "unavailable" cells.
  const Case cases[] = {
      // Partial, with the lines that only non-zero sizes and samples give.
      {R"({"root": "t", "complete": false, "files": 3, "allocated_bytes": 1024, "logical_bytes": 1000,
           "hardlink_duplicate_bytes_excluded": 2048, "shared_outside_bytes": 512,
           "errors": {"count": 2, "samples": ["cannot read t/a: denied", 7]},
           "gc_plan": {"stale_days": 30, "candidate_groups": 0, "candidate_bytes": 0, "blocked_by": null,
                       "regeneration_estimate": {"kind": "unknown", "compile_time_ns": null,
                                                 "units_with_known_cost": 0, "units_with_unknown_cost": 0},
                       "size_budget": {"target_bytes": 100, "current_bytes": 1024, "after_plan_bytes": 1024,
                                       "met_by_plan": false},
                       "candidates": []}})",
       "  t: 1.0 KiB allocated, 1000 B logical, 3 files  [partial: some entries could not be read]\n"
       "  CATEGORY  ALLOCATED  LOGICAL  FILES\n"
       "  RECLAIMABILITY  ALLOCATED  FILES\n"
       "  hard-linked copies counted once: 2.0 KiB excluded\n"
       "  shared with other directories (Zelkorin's artifact cache links outputs): 512 B; deleting them here frees "
       "nothing\n"
       "  unreadable: cannot read t/a: denied\n"
       "  unreadable: 7\n",
       "Stale in t\n"
       "  scope: rebuildable output unused for more than 30 days\n"
       "  estimated reclaimable: 0 B in 0 group(s)\n"
       "  cost to regenerate: unavailable (0 unit(s) with measured cost, 0 unknown)\n"
       "  size budget 100 B: currently 1.0 KiB, 1.0 KiB after the plan, NOT met by stale output alone\n"
       "  No candidates: nothing is both rebuildable and stale.\n"},
      // Nothing readable at all: every fallback, and a candidate of
      // mistyped members still gives its row.
      {R"({"complete": "true", "categories": [], "reclaimability": {"uncertain": {"files": "2"}},
           "hardlink_duplicate_bytes_excluded": 1.0, "shared_outside_bytes": "1",
           "errors": {"samples": "denied"},
           "gc_plan": {"size_budget": null, "blocked_by": 1,
                       "candidates": [{"group": "unit:old-0011223344556677", "category": "incremental",
                                       "allocated_bytes": 1024, "age_days": 31, "reason": "regenerated"},
                                      {"group": 1, "allocated_bytes": -1, "age_days": null}]}})",
       "  : unavailable allocated, unavailable logical, unavailable files  [partial: some entries could not be read]\n"
       "  CATEGORY  ALLOCATED  LOGICAL  FILES\n"
       "  RECLAIMABILITY  ALLOCATED    FILES\n"
       "  uncertain       unavailable  2\n",
       "Stale in \n"
       "  scope: rebuildable output unused for more than unavailable days\n"
       "  estimated reclaimable: unavailable in unavailable group(s)\n"
       "  cost to regenerate: unavailable (unavailable unit(s) with measured cost, unavailable unknown)\n"
       "  CANDIDATE                  CATEGORY     ALLOCATED    AGE           WHY\n"
       "  unit:old-0011223344556677  incremental  1.0 KiB      31d           regenerated\n"
       "                                          unavailable  unavailabled\n"},
  };
  // Both texts come from the same parsed inventory. The expected plan lacks the closing line,
  // which is appended at the comparison, and the raw inventory is streamed on failure to name the
  // case.
  for (const auto& c : cases) {
    const auto inventory = json::parse(c.inventory);
    std::string text, plan;
    render::storage_inventory_text(inventory, text);
    render::gc_plan_text(inventory, plan);
    EXPECT_EQ(text, c.text) << c.inventory;
    EXPECT_EQ(plan, c.plan + std::string(kClosingLine)) << c.inventory;
  }
}

TEST(StorageSection, InventoriesOfTheRunOrWhyThereAreNone) {
  std::string unavailable;
  // An unavailable reason that is not text, here the number 5, gives the generic "no inventory was
  // taken", while the text reason in the next call is shown as written. The empty braces are a
  // default SectionView.
  render::storage_section_text(json::parse(R"({"artifacts": [], "unavailable": {"artifacts": 5}})"), unavailable, {});
  EXPECT_EQ(unavailable, "Storage\n  Unavailable: no inventory was taken\n");
  std::string told;
  render::storage_section_text(json::parse(R"({"unavailable": {"artifacts": "the build failed"}})"), told, {});
  EXPECT_EQ(told, "Storage\n  Unavailable: the build failed\n");

  // Two copies of one inventory. Without a query the section is its title followed by each
  // inventory's text, with no candidate table and none of the plan's lines.
  json::value report = {{"artifacts", json::array{inventory_with_candidates(), inventory_with_candidates()}}};
  std::string whole;
  render::storage_section_text(report, whole, {});
  EXPECT_EQ(whole, "Storage\n" + std::string(kInventoryText) + std::string(kInventoryText));

  const std::string three_rows =
      "  CANDIDATE                    CATEGORY    ALLOCATED  AGE  WHY\n"
      "  unit:dep00-00112233aabbccdd  dependency  30.0 MiB   45d  unit not used by any recorded build within the "
      "staleness window\n"
      "  unit:dep01-00112233aabbccdd  dependency  29.0 MiB   45d  unit not used by any recorded build within the "
      "staleness window\n"
      "  unit:dep02-00112233aabbccdd  dependency  28.0 MiB   45d  unit not used by any recorded build within the "
      "staleness window\n";
  std::string limited;
  // A query with limit 3 follows each inventory's text with its first three candidate rows under
  // the table header. It still adds none of the plan's header or closing lines.
  render::storage_section_text(report, limited, {.limit = 3, .queried = true});
  EXPECT_EQ(limited, "Storage\n" + std::string(kInventoryText) + three_rows + std::string(kInventoryText) + three_rows);
  // A query without a limit shows every candidate the inventory kept.
  std::string sorted;
  // The query is also the only thing that brings in the candidate table here.
  render::storage_section_text(report, sorted, {.queried = true});
  EXPECT_NE(sorted.find("unit:dep29-"), std::string::npos);
}

TEST(InventoryText, SortByBytesIsStableLargestFirst) {
  // Each KeyedRow pairs a byte count with its cells, and the loop below reads each row's first
  // cell back to see the order.
  std::vector<render::KeyedRow> rows = {{1, {"a"}}, {5, {"b"}}, {1, {"c"}}, {0, {"d"}}, {5, {"e"}}};
  render::sort_by_bytes(rows);
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row.second.front());
  // Largest first and stable: the two 5s keep b before e, the two 1s keep a before c, and the 0
  // ends the list.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "e", "a", "c", "d"}));
}

TEST(InventoryText, DamagedInventoriesKeepTheirShape) {
  // for_each_damaged hands the callback a label and a damaged copy of the inventory. Whatever the
  // damage, both table headers must still appear in the inventory text, and the plan must start
  // with its title and end with the closing line.
  testing_support::for_each_damaged(inventory_with_candidates(), [](const std::string& what, const json::value& inv) {
    std::string text, plan;
    render::storage_inventory_text(inv, text);
    render::gc_plan_text(inv, plan);
    EXPECT_NE(text.find("\n  CATEGORY  "), std::string::npos) << what;
    EXPECT_NE(text.find("\n  RECLAIMABILITY  "), std::string::npos) << what;
    EXPECT_TRUE(plan.starts_with("Stale in ")) << what;
    EXPECT_TRUE(plan.ends_with(kClosingLine)) << what;
  });
}

}  // namespace
