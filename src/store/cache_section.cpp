/*
 * Writes and reads the cache section in one of two shapes, chosen on write by whether statistics
 * are present and on read by whether hits is present and not null. With statistics, their members
 * are copied first and the analysis's members set after them; without, a fixed set of null
 * counters is written. parse_cache_section splits the object back by dropping the names
 * added_by_analysis lists, so the statistics keep only the copied members. The artifact counts are
 * written and read in both shapes.
 */
#include "store/cache_section.hpp"

#include <utility>

#include "util/json_fields.hpp"

namespace store {
namespace json = boost::json;

namespace {

// Written as the saved_compile_estimate reason whenever statistics are present.
constexpr std::string_view kSavedEstimateReason = "sccache does not report what a hit would have cost to compile";

// The members the analysis adds after the statistics.
bool added_by_analysis(std::string_view name) {
  // These names must match those serialize sets in the statistics shape; a name set there but
  // missing here would be read back as a statistic.
  return name == "state" || name == "units" || name == "saved_compile_estimate" || name == "artifacts";
}

json::object serialize(const ArtifactCacheCounts& counts) {
  json::object out;
  out["state"] = counts.state;
  out["restored"] = counts.restored;
  out["stored"] = counts.stored;
  out["missed"] = counts.missed;
  out["not_cacheable"] = counts.not_cacheable;
  out["restore_time_ns"] = counts.restore_time_ns;
  out["restored_with_foreign_out_dir"] = counts.restored_with_foreign_out_dir;
  return out;
}

ArtifactCacheCounts parse_artifact_cache_counts(const json::value* value) {
  ArtifactCacheCounts counts;
  // Each count falls back to 0; value is null when the section has no artifacts member, and every
  // lookup goes through member_of with it.
  auto count = [&](std::string_view name) { return util::unsigned_of(util::member_of(value, name)).value_or(0); };
  counts.state = util::copy_or_null(util::member_of(value, "state"));
  counts.restored = count("restored");
  counts.stored = count("stored");
  counts.missed = count("missed");
  counts.not_cacheable = count("not_cacheable");
  counts.restore_time_ns = count("restore_time_ns");
  counts.restored_with_foreign_out_dir = count("restored_with_foreign_out_dir");
  return counts;
}

}  // namespace

std::optional<std::uint64_t> CacheSection::counter(std::string_view name) const {
  return statistics ? util::unsigned_member(*statistics, name) : std::nullopt;
}

const json::value& CacheSection::statistic(std::string_view name) const {
  // The static null lets the method return a reference even when there are no statistics or the
  // member is missing.
  static const json::value null;
  const auto* found = statistics ? statistics->if_contains(name) : nullptr;
  return found ? *found : null;
}

json::object serialize(const CacheSection& cache) {
  json::object out;
  if (cache.statistics) {
    // Copying the statistics first keeps their order; state, units and saved_compile_estimate are
    // then set after them.
    out = *cache.statistics;
    out["state"] = cache.state;
    out["units"] = json::object{{"cacheable", cache.units.cacheable},
                                {"non_cacheable_linking", cache.units.non_cacheable_linking},
                                {"non_cacheable_incremental", cache.units.non_cacheable_incremental}};
    out["saved_compile_estimate"] = json::object{{"kind", "unknown"}, {"reason", kSavedEstimateReason}};
  } else {
    // The null hits written here is what makes parse_cache_section choose the shape without
    // statistics.
    out["provider"] = util::text_or_null(cache.provider);
    out["state"] = cache.state;
    out["detail"] = cache.detail;
    for (const char* name :
         {"requests", "hits", "misses", "non_cacheable", "read_bytes", "write_bytes", "lookup_time_ns"})
      out[name] = nullptr;
    out["unavailable"] = cache.unavailable;
  }
  out["artifacts"] = serialize(cache.artifacts);
  return out;
}

CacheSection parse_cache_section(const json::value& value) {
  CacheSection cache;
  const auto* object = value.if_object();
  if (!object) return cache;
  cache.provider = util::optional_text(object->if_contains("provider"));
  cache.state = util::member_copy(*object, "state");
  cache.artifacts = parse_artifact_cache_counts(object->if_contains("artifacts"));
  // For example, {"hits": 5, "state": "on", "units": {...}} gives statistics {"hits": 5} plus
  // every other member not in added_by_analysis, including provider, while {"hits": null} or no
  // hits takes the else branch.
  if (const auto* hits = object->if_contains("hits"); hits && !hits->is_null()) {
    json::object statistics;
    for (const auto& [name, member] : *object)
      if (!added_by_analysis(name)) statistics[name] = member;
    cache.statistics = std::move(statistics);
    const auto* units = object->if_contains("units");
    // units is null when missing; each of its counts is copied as the file holds it.
    auto count = [&](std::string_view name) { return util::copy_or_null(util::member_of(units, name)); };
    cache.units = {count("cacheable"), count("non_cacheable_linking"), count("non_cacheable_incremental")};
  } else {
    // detail and unavailable are only read in this shape, matching what serialize writes.
    cache.detail = util::member_copy(*object, "detail");
    cache.unavailable = util::text_or_empty(*object, "unavailable");
  }
  return cache;
}

}  // namespace store
