#include "waste/incremental.hpp"

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace waste {

namespace json = boost::json;

namespace {

bool built(const store::Unit& unit) {
  return (unit.freshness == "compiled" || unit.freshness == "restored") && unit.kind != "build-script-run";
}

std::string explanation(bool sccache, std::uint64_t incremental) {
  if (sccache && incremental > 0)
    return fmt::format(
        "{} unit(s) were compiled incrementally; sccache cannot cache incremental rustc invocations, so those units "
        "always compile locally. Incremental state speeds up repeated edits in one checkout, sccache reuses whole "
        "results across checkouts and machines: pick per workload and measure with `zelko experiment`.",
        incremental);
  if (sccache)
    return "sccache is active and no unit was compiled incrementally; every non-linking unit is eligible for caching";
  if (incremental > 0)
    return fmt::format(
        "{} unit(s) compiled incrementally (Cargo's default for workspace crates in the dev profile); no compiler "
        "cache "
        "is active, so there is no conflict",
        incremental);
  return "no unit was compiled incrementally";
}

}  // namespace

json::object cache_section(const std::vector<store::Unit>& units, const store::SessionRecord& session_record) {
  std::uint64_t compiled = 0, incremental = 0, incremental_ns = 0;
  for (const auto& unit : units) {
    if (!built(unit)) continue;
    ++compiled;
    if (!unit.incremental) continue;
    ++incremental;
    incremental_ns = util::saturating_add(incremental_ns, unit.duration_ns.value_or(0));
  }
  const bool sccache = util::is_true(util::json_path(session_record.policy, "cache.sccache_active"));

  const auto* policy = util::json_member(session_record.policy, "incremental");
  json::object section = policy && policy->is_object() ? policy->get_object() : json::object();
  section["observed"] = json::object{
      {"units_compiled", compiled}, {"units_incremental", incremental}, {"incremental_time_ns", incremental_ns}};
  section["sccache_conflict"] = sccache && incremental > 0;
  section["explanation"] = explanation(sccache, incremental);
  return section;
}

}  // namespace waste
