// The cache's bounds and when it is collected: the due test, the free space
// counted, the collection before a command and the background start.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "config/config.hpp"
#include "space/bounds.hpp"
#include "space/schedule.hpp"
#include "space/usage.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/time.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace json = boost::json;

// Sizes are in bytes, so kGiB is 1,073,741,824.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Times in these tests are nanoseconds: a minute is 60e9 ns, so kHour is 3.6e12 ns.
constexpr std::uint64_t kMinute = 60'000'000'000;
constexpr std::uint64_t kHour = 60 * kMinute;

// Starts from the built-in defaults and overwrites each named key's value with the given text, so
// later pairs for the same key win.
config::EffectiveSettings settings_with(std::initializer_list<std::pair<const char*, const char*>> values) {
  auto settings = config::builtin_defaults();
  for (const auto& [key, value] : values) settings.values[key].value = std::string(value);
  return settings;
}

TEST(CacheBounds, FromSettingsAndVolume) {
  // The expected values show the three numbers acting as a percentage, a floor in GiB and a
  // ceiling in GiB. For example, 10 % of 50 GiB is 5 GiB, which is then raised to the 10 GiB
  // floor.
  const space::AutoRule max_rule{10, 10, 100};
  const space::AutoRule min_rule{5, 2, 20};
  struct Case {
    const char* text;
    std::uint64_t total;
    // Held by reference; both rules are declared above the array and outlive it.
    const space::AutoRule& rule;
    std::uint64_t bound;
  };
  // An "auto" text applies the rule's percentage and clamps. For min_rule, 5 % of 50 GiB is
  // 2,684,354,560 bytes, inside 2 to 20 GiB. A percentage text truncates without clamping: 10 % of
  // 1 TiB is 109,951,162,777.6, giving 109,951,162,777. A plain count is taken as written, even
  // above the volume. Empty, sign-only, negative, trailing junk and 2^64 all give UINT64_MAX.
  const Case cases[] = {
      {"auto", 50 * kGiB, max_rule, 10 * kGiB},      // 5 GiB raised to the floor
      {"auto", 50 * kGiB, min_rule, 2'684'354'560},  // 5 %, within its clamps
      {"auto", 4096 * kGiB, max_rule, 100 * kGiB},   // cut to the ceiling
      {"auto", 4096 * kGiB, min_rule, 20 * kGiB},
      {"10%", 1'099'511'627'776, max_rule, 109'951'162'777},  // truncated, no clamp
      {"10 %%", 1000, max_rule, 100},
      {"nonsense%", 1000, max_rule, 1000},                          // an unreadable share is all of it
      {"2000000000000000", 1000, max_rule, 2'000'000'000'000'000},  // larger than the volume: unchanged
      {"+5", 1000, max_rule, 5},
      {"", 1000, max_rule, UINT64_MAX},
      {"+", 1000, max_rule, UINT64_MAX},
      {"-5", 1000, max_rule, UINT64_MAX},
      {"5x", 1000, max_rule, UINT64_MAX},
      {"18446744073709551616", 1000, max_rule, UINT64_MAX},
  };
  for (const auto& c : cases) {
    // Labels any failure with the setting text that produced it.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(space::bound_from_setting(c.text, c.total, c.rule), c.bound);
  }

  // No snapshots, a 50 GiB volume and 1 GiB free.
  space::VolumeSpace volume{{}, 50 * kGiB, kGiB};
  // The defaults give the same numbers as the "auto" rows for a 50 GiB volume with max_rule and
  // min_rule, plus an 8 hour window.
  auto defaults = space::cache_bounds(config::builtin_defaults(), volume);
  EXPECT_EQ(defaults.max_bytes, 10 * kGiB);
  EXPECT_EQ(defaults.min_free, 2'684'354'560u);
  EXPECT_EQ(defaults.working_window_ns, 8 * kHour);
  // "off" turns the window into 0. The byte count is exactly kGiB. "1%" is 536,870,912 bytes here.
  auto set = space::cache_bounds(
      settings_with({{"cache.working-window", "off"}, {"cache.max-size", "1073741824"}, {"cache.min-free", "1%"}}),
      volume);
  EXPECT_EQ(set.working_window_ns, 0u);
  EXPECT_EQ(set.max_bytes, kGiB);
  EXPECT_EQ(set.min_free, volume.total / 100);
}

// A path that does not exist yet is measured at its nearest existing ancestor, so its total
// matches that of the directory itself.
TEST(VolumeSpace, MeasuredAtTheNearestExistingDirectory) {
  TempDir dir;
  auto here = space::free_space(dir.path());
  ASSERT_TRUE(here);
  EXPECT_TRUE(here->snapshots.empty());
  EXPECT_GT(here->total, 0u);
  auto below = space::free_space_near(dir / "not" / "yet");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->total, here->total);

  // A relative path with no existing ancestor fails. The rfind(..., 0) == 0 check tests that the
  // message starts with this prefix.
  auto missing = space::free_space_near("relative-and-missing/below");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("cannot measure the free space of relative-and-missing/below: ", 0), 0u);

  // A missing path is never on the same volume, even below an existing directory.
  EXPECT_TRUE(space::same_volume(dir.path(), dir.path()));
  EXPECT_FALSE(space::same_volume(dir.path(), dir / "missing"));
}

void write_usage(const fs::path& cache, const json::object& record) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before anything reads it.
  std::ofstream(cache / "usage.json") << json::serialize(record);
}

// Builds a format-4 usage record; callers choose the scan time, cache size, free space at scan,
// the unmet flag and the snapshot holds.
json::object usage(std::uint64_t scanned, std::uint64_t total, std::uint64_t free_at_scan, bool unmet,
                   std::optional<std::uint64_t> window_ends, json::array holds = {}) {
  json::object record{{"format", 4},
                      {"scanned_ns", scanned},
                      {"total_bytes", total},
                      {"free_at_scan", free_at_scan},
                      {"kept_by_snapshots", std::move(holds)},
                      {"unmet", unmet}};
  // An absent window end is stored as JSON null, not left out.
  record["window_ends_ns"] = window_ends ? json::value(*window_ends) : json::value(nullptr);
  return record;
}

// Adds the "counted" flag, which records built by usage() do not carry.
json::object with_counted(json::object record, bool counted) {
  record["counted"] = counted;
  return record;
}

TEST(CollectionSchedule, DueTest) {
  // Setting now at 1000 hours keeps every "now minus" time in the cases positive.
  const std::uint64_t now = 1000 * kHour;
  // Maximum 10 GiB, minimum free 4 GiB, an 8 hour window.
  const space::CacheBounds bounds{10 * kGiB, 4 * kGiB, 8 * kHour};
  const std::uint64_t plenty = 100 * kGiB;
  struct Case {
    const char* name;
    std::optional<json::object> record;
    std::uint64_t free_now;
    bool due;
  };
  // After an unmet record, the next try waits between 10 and 16 minutes. Growth is the drop in
  // free space since the scan. For example, 9 GiB plus a 2 GiB drop is 11 GiB, over the 10 GiB
  // maximum, so due. 10 GiB plus a 1 GiB drop is also over, but it is not due while the window is
  // still open. With a null window, 10 GiB - 9 plus 10 bytes is one byte over (due), while plus 9
  // bytes sits exactly at the maximum (not due). Rising free space adds nothing.
  const Case cases[] = {
      {"no record", std::nullopt, plenty, true},
      {"no record, disk nearly full", std::nullopt, kGiB, true},
      {"unmet 10 minutes ago, disk nearly full", usage(now - 10 * kMinute, 0, kGiB, true, std::nullopt), kGiB, false},
      {"unmet 16 minutes ago, disk nearly full", usage(now - 16 * kMinute, 0, kGiB, true, std::nullopt), kGiB, true},
      {"below the minimum free", usage(now - kMinute, 0, plenty, false, std::nullopt), 3 * kGiB, true},
      {"25 hours old", usage(now - 25 * kHour, 0, plenty, false, std::nullopt), plenty, true},
      {"fresh and small", usage(now - kHour, kGiB, plenty, false, std::nullopt), plenty, false},
      {"fresh and small, counted", with_counted(usage(now - kHour, kGiB, plenty, false, std::nullopt), true), plenty,
       false},
      // The first record counted nothing: due as without one.
      {"first record, a minute old", with_counted(usage(now - kMinute, 0, plenty, false, std::nullopt), false), plenty,
       true},
      {"9 GiB grown by 2 GiB in the window", usage(now - kHour, 9 * kGiB, plenty, false, now + kHour),
       plenty - 2 * kGiB, true},
      {"9 GiB grown by 0.5 GiB in the window", usage(now - kHour, 9 * kGiB, plenty, false, now + kHour),
       plenty - kGiB / 2, false},
      {"over by 1 GiB in the window, grown by a tenth", usage(now - kHour, 10 * kGiB, plenty, false, now + kHour),
       plenty - kGiB, false},
      {"over, the window ended", usage(now - kHour, 10 * kGiB, plenty, false, now), plenty - 1, true},
      {"null window one byte over", usage(now - kHour, 10 * kGiB - 9, plenty, false, std::nullopt), plenty - 10, true},
      {"null window at the maximum", usage(now - kHour, 10 * kGiB - 9, plenty, false, std::nullopt), plenty - 9, false},
      {"free space grew", usage(now - kHour, 10 * kGiB, plenty, false, std::nullopt), plenty + kGiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache;
    if (c.record) write_usage(cache.path(), *c.record);
    // The volume is 500 GiB in every case; only the free space varies.
    EXPECT_EQ(space::collection_due(cache.path(), bounds, {{}, 500 * kGiB, c.free_now}, now), c.due);
  }
  TempDir home;
  // Without a cache directory nothing is due, whatever the disk holds.
  EXPECT_FALSE(space::collection_due(home / "cache", bounds, {{}, 500 * kGiB, plenty}, now));  // no cache yet
}

TEST(CollectionSchedule, SnapshotHoldsCountAsFree) {
  const std::uint64_t now = 1000 * kHour;
  TempDir cache;
  // Two holds belong to snapshot 7, removed 23 and 25 hours ago. One belongs to snapshot 8,
  // removed an hour ago.
  json::array holds{json::object{{"snapshot_ns", 7}, {"removed_ns", now - 23 * kHour}, {"bytes", 5}},
                    json::object{{"snapshot_ns", 7}, {"removed_ns", now - 25 * kHour}, {"bytes", 100}},
                    json::object{{"snapshot_ns", 8}, {"removed_ns", now - kHour}, {"bytes", 1000}}};
  write_usage(cache.path(), usage(now - kHour, 0, 10, false, std::nullopt, holds));
  // With only snapshot 7 present, just its 5 bytes from 23 hours ago are added: 10 + 5 = 15. The
  // 100 bytes removed 25 hours ago do not count.
  EXPECT_EQ(space::expected_free_bytes(cache.path(), {{7}, 100, 10}, now), 15u);
  EXPECT_EQ(space::expected_free_bytes(cache.path(), {{}, 100, 10}, now), 10u);
  // Adding 1005 held bytes to UINT64_MAX - 1 stops at UINT64_MAX instead of wrapping.
  EXPECT_EQ(space::expected_free_bytes(cache.path(), {{7, 8}, 100, UINT64_MAX - 1}, now), UINT64_MAX);
  // The held bytes lift a volume just below its minimum out of the due test.
  const space::CacheBounds bounds{UINT64_MAX, 14, 0};
  // 15 expected free bytes meet the 14-byte minimum. Without the snapshot, 10 bytes fall short and
  // collection is due.
  EXPECT_FALSE(space::collection_due(cache.path(), bounds, {{7}, 100, 10}, now));
  EXPECT_TRUE(space::collection_due(cache.path(), bounds, {{}, 100, 10}, now));
}

TEST(CollectionSchedule, ForegroundCollectionOnlyWhenTheDiskIsNearlyFull) {
  TempDir home;
  const fs::path cache = home / "cache";
  // A first command: the first record, and the room it has is enough (a
  // minimum any test machine's disk keeps, so that its fullness decides nothing).
  EXPECT_FALSE(space::collect_if_disk_nearly_full(settings_with({{"cache.min-free", "1048576"}}), cache));
  // The first command leaves a record that counted nothing and has a size of 0, and it holds no
  // collector lock afterwards.
  auto first = util::read_json_file(cache / "usage.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(util::json_bool(*first, "counted"), false);
  EXPECT_EQ(util::json_u64(*first, "total_bytes"), 0u);
  EXPECT_TRUE(space::load_usage(cache));
  EXPECT_FALSE(space::collection_running(cache));

  // A minimum far above the disk: the collector runs, unless another holds the lock.
  const auto full = settings_with({{"cache.min-free", "18000000000000000000"}});
  {
    // The test must hold the lock itself; the call returns some other alternative when it cannot
    // get the lock.
    auto held = util::try_lock_exclusive(space::gc_lock_path(cache));
    ASSERT_TRUE(held && std::holds_alternative<util::LockFile>(*held));
    EXPECT_TRUE(space::collection_running(cache));
    EXPECT_FALSE(space::collect_if_disk_nearly_full(full, cache));
  }
  // Leaving the scope releases the lock, after which the collection runs.
  EXPECT_FALSE(space::collection_running(cache));
  EXPECT_TRUE(space::collect_if_disk_nearly_full(full, cache));
}

TEST(CollectionSchedule, BackgroundStart) {
  TempDir home;
  const fs::path cache = home / "cache";
  // A program that exits at once, so a start succeeds without doing any work.
  const fs::path program = "/bin/true";
  const auto full = settings_with({{"cache.min-free", "18000000000000000000"}});
  // A minimum any test machine's disk keeps, so that only the record decides.
  const auto roomy = settings_with({{"cache.min-free", "1048576"}});

  EXPECT_EQ(space::start_background_gc_if_due(roomy, cache, program), false);  // no cache yet
  // With cache.gc off nothing starts, and no log file is created.
  EXPECT_EQ(space::start_background_gc_if_due(settings_with({{"cache.gc", "off"}}), cache, program), false);
  EXPECT_FALSE(fs::exists(cache / "gc.log"));

  fs::create_directories(cache);
  ASSERT_TRUE(space::write_first_usage(cache, util::now_unix_ns(), 0));
  EXPECT_EQ(space::start_background_gc_if_due(roomy, cache, program), false);  // nothing due
  // cache.gc off prevails even when the minimum is unmet.
  EXPECT_EQ(space::start_background_gc_if_due(
                settings_with({{"cache.gc", "off"}, {"cache.min-free", "18000000000000000000"}}), cache, program),
            false);
  {
    auto held = util::try_lock_exclusive(space::gc_lock_path(cache));
    ASSERT_TRUE(held && std::holds_alternative<util::LockFile>(*held));
    // A held lock prevents a start even when collection is due.
    EXPECT_EQ(space::start_background_gc_if_due(full, cache, program), false);
  }
  EXPECT_FALSE(fs::exists(cache / "gc.log"));

  // A start truncates any earlier log rather than appending to it.
  std::ofstream(cache / "gc.log") << "an earlier collection's output";
  EXPECT_EQ(space::start_background_gc_if_due(full, cache, program), true);
  EXPECT_EQ(fs::file_size(cache / "gc.log"), 0u);

  auto missing = space::start_background_gc_if_due(full, cache, home / "no-such-program");
  ASSERT_FALSE(missing);
  // A program that cannot be started is an error whose message starts with this prefix.
  EXPECT_EQ(missing.error().message.rfind("cannot start " + (home / "no-such-program").string() + ": ", 0), 0u);

  // A first record an earlier command wrote counted nothing: this command
  // starts the count.
  ASSERT_TRUE(space::write_first_usage(cache, util::now_unix_ns() - 3'600'000'000'000, 0));
  // Unlike the record written just before the roomy check above, a first record an hour old makes
  // a start due even with room on the disk.
  EXPECT_EQ(space::start_background_gc_if_due(roomy, cache, program), true);
}

}  // namespace
