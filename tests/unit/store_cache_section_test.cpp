// The run report's cache section: both of its shapes keep their member order
// through a write and a read, and a damaged section reads leniently.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json_members.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

using testing_support::member_names;

store::ArtifactCacheCounts some_artifacts() {
  store::ArtifactCacheCounts counts;
  counts.state = "on";
  counts.restored = 3;
  counts.stored = 2;
  counts.missed = 1;
  counts.restore_time_ns = 18446744073709551615u;
  counts.restored_with_foreign_out_dir = 1;
  return counts;
}

TEST(CacheSectionRecord, BothShapesReadBackWhatTheyWroteInTheFileOrder) {
  store::CacheSection with;
  with.statistics = json::object{{"provider", "sccache"}, {"version", "0.8.1"},  {"hits", 4},
                                 {"misses", 0},           {"lookup_time_ns", 7}, {"unavailable", json::object{}}};
  with.provider = "sccache";
  with.state = "active";
  with.units = {5, 1, 2};
  with.artifacts = some_artifacts();

  store::CacheSection without;
  without.state = "off";
  without.detail = "cache.provider = none";
  without.unavailable = "no compiler cache is active";
  without.artifacts.state = "off: no space";

  struct Case {
    const store::CacheSection& section;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {with,
       {"provider", "version", "hits", "misses", "lookup_time_ns", "unavailable", "state", "units",
        "saved_compile_estimate", "artifacts"}},
      {without,
       {"provider", "state", "detail", "requests", "hits", "misses", "non_cacheable", "read_bytes", "write_bytes",
        "lookup_time_ns", "unavailable", "artifacts"}},
  };
  for (const auto& c : cases) {
    const auto written = store::serialize(c.section);
    EXPECT_EQ(member_names(written), c.keys);
    EXPECT_EQ(member_names(written.at("artifacts").as_object()),
              (std::vector<std::string>{"state", "restored", "stored", "missed", "not_cacheable", "restore_time_ns",
                                        "restored_with_foreign_out_dir"}));
    // Through the file's text, as a reader meets it, inside a report.
    const auto text = util::json_compact(json::object{{"cache", written}});
    const auto reread = store::cache_of(json::parse(text));
    EXPECT_EQ(reread, c.section);
    EXPECT_EQ(util::json_compact(store::serialize(reread)), util::json_compact(written));
  }
  EXPECT_EQ(util::json_compact(store::serialize(with).at("units")),
            R"({"cacheable":5,"non_cacheable_linking":1,"non_cacheable_incremental":2})");
  EXPECT_EQ(store::serialize(without).at("provider"), json::value(nullptr));
  EXPECT_EQ(with.hits(), 4u);
  EXPECT_EQ(with.requests(), std::nullopt);
  EXPECT_EQ(without.hits(), std::nullopt);
}

TEST(CacheSectionRecord, DamagedOrOlderSectionsReadLeniently) {
  struct Case {
    const char* cache;
    bool statistics;
    std::optional<std::uint64_t> hits;
    // The count as the section holds it.
    const char* cacheable;
    std::uint64_t restored;
    const char* unavailable;
  };
  const Case cases[] = {
      // No section, or one of another type: no statistics, nothing counted.
      {"null", false, std::nullopt, "null", 0, ""},
      {"[1]", false, std::nullopt, "null", 0, ""},
      // A null `hits` is the shape without statistics.
      {R"({"hits":null,"unavailable":"no compiler cache is active","artifacts":{"restored":2}})", false, std::nullopt,
       "null", 2, "no compiler cache is active"},
      // Counters of the wrong type are absent or 0; the units' counts stay as they are, for a reader to show.
      {R"({"hits":"4","units":{"cacheable":-1},"artifacts":{"restored":1.5}})", true, std::nullopt, "-1", 0, ""},
      {R"({"hits":4,"units":[],"artifacts":"x","unavailable":{"read_bytes":"n/a"}})", true, 4, "null", 0, ""},
      {R"({"hits":4,"units":{"cacheable":9}})", true, 4, "9", 0, ""},
  };
  for (const auto& c : cases) {
    const auto cache = store::parse_cache_section(json::parse(c.cache));
    EXPECT_EQ(cache.statistics.has_value(), c.statistics) << c.cache;
    EXPECT_EQ(cache.hits(), c.hits) << c.cache;
    EXPECT_EQ(util::json_compact(cache.units.cacheable), c.cacheable) << c.cache;
    EXPECT_EQ(cache.artifacts.restored, c.restored) << c.cache;
    EXPECT_EQ(cache.unavailable, c.unavailable) << c.cache;
  }
}

}  // namespace
