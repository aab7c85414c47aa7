// The cache's own records: the usage record, the collection log and the
// storage kinds, read back whatever state they are found in.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "space/gc_log.hpp"
#include "space/kinds.hpp"
#include "space/usage.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace json = boost::json;

// This reads the whole file as raw bytes. A missing file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates the file and flushes and closes at the end of the statement.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// This is a format-4 record that every reader accepts. Each case below changes one member of it.
json::object valid_usage() {
  return json::parse(R"({"format": 4, "scanned_ns": 10, "total_bytes": 20, "free_at_scan": 30,
      "kept_by_snapshots": [{"snapshot_ns": 1, "removed_ns": 2, "bytes": 3}], "fs_total": 99, "counted": true,
      "unmet": true, "window_ends_ns": 40})")
      .as_object();
}

// Each variant is checked three ways: parsing the object, loading usage.json, and the raw read,
// which returns the JSON exactly as found. The format must be the integer 4, and window_ends_ns
// must be present but may be null. Counts must be non-negative integers and unknown members are
// ignored.
TEST(UsageRecord, EachVariantIsReadOrAbsent) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as written", [](json::object&) {}, true},
      {"format 3", [](json::object& r) { r["format"] = 3; }, false},
      {"format 4.0", [](json::object& r) { r["format"] = 4.0; }, false},
      {"format \"4\"", [](json::object& r) { r["format"] = "4"; }, false},
      {"no format", [](json::object& r) { r.erase("format"); }, false},
      {"no window_ends_ns", [](json::object& r) { r.erase("window_ends_ns"); }, false},
      {"null window", [](json::object& r) { r["window_ends_ns"] = nullptr; }, true},
      {"negative window", [](json::object& r) { r["window_ends_ns"] = -1; }, false},
      {"negative hold bytes", [](json::object& r) { r["kept_by_snapshots"].as_array()[0].as_object()["bytes"] = -3; },
       false},
      {"hold lacking bytes", [](json::object& r) { r["kept_by_snapshots"].as_array()[0].as_object().erase("bytes"); },
       false},
      {"holds not a list", [](json::object& r) { r["kept_by_snapshots"] = json::object(); }, false},
      {"unmet as text", [](json::object& r) { r["unmet"] = "false"; }, false},
      {"fractional total", [](json::object& r) { r["total_bytes"] = 20.5; }, false},
      {"no free_at_scan", [](json::object& r) { r.erase("free_at_scan"); }, false},
      {"unknown members ignored", [](json::object& r) { r["by_kind"] = "anything"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's file from being read by the next.
    TempDir cache;
    auto record = valid_usage();
    c.change(record);
    write_text(cache / "usage.json", json::serialize(record));
    EXPECT_EQ(space::parse_usage(record).has_value(), c.accepted);
    EXPECT_EQ(space::load_usage(cache.path()).has_value(), c.accepted);
    auto shown = space::read_usage_json(cache.path());
    ASSERT_EQ(shown.has_value(), c.accepted);
    if (shown) {
      EXPECT_EQ(*shown, json::value(record));  // shown as found
    }
  }

  auto typed = space::parse_usage(valid_usage());
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->window_ends_ns, 40u);
  EXPECT_EQ(typed->kept_by_snapshots, (std::vector<space::SnapshotHold>{{1, 2, 3}}));
  EXPECT_EQ(typed->scanned_ns, 10u);
  EXPECT_EQ(typed->total_bytes, 20u);
  EXPECT_EQ(typed->free_at_scan, 30u);
  EXPECT_TRUE(typed->unmet);

  // A missing file and truncated JSON both read as absent.
  TempDir cache;
  EXPECT_FALSE(space::load_usage(cache.path()));
  write_text(cache / "usage.json", "{\"format\": 4,");
  EXPECT_FALSE(space::load_usage(cache.path()));
  EXPECT_FALSE(space::read_usage_json(cache.path()));
}

TEST(UsageRecord, WrittenRecordsReadBack) {
  TempDir cache;
  // A first record has zero totals, no snapshot holds, counted false and a null window end, taking
  // only the scan time and free space given.
  ASSERT_TRUE(space::write_first_usage(cache.path(), 123, 456));
  auto first = util::read_json_file(cache / "usage.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(util::json_compact(*first),
            R"({"format":4,"scanned_ns":123,"total_bytes":0,"free_at_scan":456,"kept_by_snapshots":[],)"
            R"("counted":false,"unmet":false,"window_ends_ns":null})");
  EXPECT_TRUE(space::load_usage(cache.path()));

  space::FullUsage full;
  full.scanned_ns = 5;
  full.total_bytes = 6;
  full.free_at_scan = 7;
  // Both holds on snapshot 300 merge into one: the smaller removed_ns, 40, and bytes 1+4=5. The
  // list is then sorted by snapshot.
  full.kept_by_snapshots = {{300, 50, 1}, {100, 60, 2}, {300, 40, 4}};
  full.fs_total = 8;
  full.bounds = {9, 10, 11};
  full.by_kind = {{3, 30, space::StorageKind::CrateAndGitDownloads},
                  {1, 10, space::StorageKind::BuildDirectories},
                  {2, 20, space::StorageKind::ArtifactCache}};
  full.downloads_bytes = 77;
  full.unmet = true;
  full.window_ends_ns = 12;
  ASSERT_TRUE(space::write_usage(cache.path(), full));
  auto record = util::read_json_file(cache / "usage.json");
  ASSERT_TRUE(record);
  // Holds merged by snapshot in ascending order; the downloads replace their
  // kind's member where it stands.
  EXPECT_EQ(util::json_compact(*record),
            R"({"format":4,"scanned_ns":5,"total_bytes":6,"free_at_scan":7,)"
            R"("kept_by_snapshots":[{"snapshot_ns":100,"removed_ns":60,"bytes":2},)"
            R"({"snapshot_ns":300,"removed_ns":40,"bytes":5}],"fs_total":8,"max_bytes":9,"min_free":10,)"
            R"("by_kind":{"build directories":{"count":1,"bytes":10},"artifact cache":{"count":2,"bytes":20},)"
            R"("crate and git downloads":{"count":2,"bytes":77}},"counted":true,"unmet":true,"window_ends_ns":12})");
  EXPECT_EQ(space::load_usage(cache.path())->window_ends_ns, 12u);

  // Only Cargo's downloads: the one member.
  EXPECT_EQ(util::json_compact(space::by_kind_json({})), "{}");

  // A place that cannot take the file: the error names it.
  TempDir blocked;
  // A directory named usage.json makes the file unwritable, and the error message names the place.
  fs::create_directories(blocked / "usage.json" / "in the way");
  auto failed = space::write_first_usage(blocked.path(), 1, 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("cannot record the count in "), std::string::npos);
}

// A hold lives only while its snapshot is listed and it is strictly younger than 24 hours, so
// exactly a day old is gone. kHour here is again in nanoseconds.
TEST(UsageRecord, SnapshotHoldsLiveForADayWhileTheirSnapshotIsListed) {
  constexpr std::uint64_t kHour = 3'600'000'000'000;
  const std::uint64_t now = 100 * kHour;
  const std::vector<space::SnapshotHold> holds = {
      {7, now - 23 * kHour, 1},  // live
      {7, now - 25 * kHour, 2},  // too old
      {8, now - kHour, 4},       // its snapshot is gone
      {9, now - 24 * kHour, 8},  // exactly a day: gone
  };
  EXPECT_EQ(space::live_snapshot_holds(holds, now, {7, 9}), (std::vector<space::SnapshotHold>{holds[0]}));
  EXPECT_TRUE(space::live_snapshot_holds(holds, now, {}).empty());
  // The two holds on snapshot 5 merge to removed_ns 10, and 1 + UINT64_MAX saturates at UINT64_MAX
  // instead of wrapping.
  EXPECT_EQ(space::merge_snapshot_holds({{5, 20, 1}, {3, 9, 2}, {5, 10, UINT64_MAX}}),
            (std::vector<space::SnapshotHold>{{3, 9, 2}, {5, 10, UINT64_MAX}}));
}

// Each line carries a format (3 by default) and an "at" label the tests use to tell lines apart.
std::string log_line(int number, int format = 3) {
  return fmt::format(R"({{"format":{},"at":"line {}"}})", format, number);
}

std::vector<std::string> at_texts(const std::vector<json::value>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(util::json_str_field(line, "at"));
  return texts;
}

TEST(CollectionLog, ReaderSkipsWhatDoesNotCount) {
  TempDir cache;
  // A missing log and an empty log both read as no lines.
  EXPECT_TRUE(space::read_gc_log(cache.path(), 5).empty());
  write_text(cache / "gc-log.jsonl", "");
  EXPECT_TRUE(space::read_gc_log(cache.path(), 5).empty());

  std::string text;
  for (int n = 1; n <= 12; ++n) text += (n == 11 ? std::string(R"({"format":3,"at":)") : log_line(n)) + "\n";
  write_text(cache / "gc-log.jsonl", text);
  EXPECT_EQ(at_texts(space::read_gc_log(cache.path(), 5)),
            (std::vector<std::string>{"line 7", "line 8", "line 9", "line 10", "line 12"}));
  EXPECT_EQ(space::read_gc_log(cache.path(), 50).size(), 11u);

  // A single invalid UTF-8 byte anywhere makes the whole file read as nothing, valid lines
  // included.
  write_text(cache / "gc-log.jsonl", log_line(1) + "\n" + log_line(2, 2) + "\n\n[3]\n" + log_line(4) + "\n\xff\n");
  EXPECT_TRUE(space::read_gc_log(cache.path(), 5).empty());  // not UTF-8: nothing

  struct Case {
    const char* line;
    bool current;
  };
  // The format must be numerically 3, so 3.0 counts and the string "3" does not. The line must be
  // a single JSON object with nothing after it.
  for (const auto& c : std::initializer_list<Case>{{R"({"format":3})", true},
                                                   {R"({"format":3.0,"x":1})", true},
                                                   {R"({"format":"3"})", false},
                                                   {R"({"format":2})", false},
                                                   {R"([3])", false},
                                                   {"", false},
                                                   {R"({"format":3} x)", false}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(space::is_current_gc_log_line(std::string_view(c.line)), c.current);
  }
}

TEST(CollectionLog, AppendKeepsTheLastLinesOfTheCurrentFormat) {
  TempDir cache;
  const fs::path log = cache / "gc-log.jsonl";
  auto append = [&](int number) {
    return space::append_gc_log(cache.path(), json::parse(log_line(number)).as_object());
  };

  std::string old;
  for (int n = 1; n <= 5; ++n) old += log_line(n, 2) + "\n";
  // Appending to a log holding only old-format lines and a damaged tail drops all of them, leaving
  // just the new line.
  write_text(log, old + "damaged{");
  ASSERT_TRUE(append(100));
  EXPECT_EQ(read_text(log), log_line(100) + "\n");

  std::string full;
  for (int n = 1; n <= 200; ++n) full += log_line(n) + "\n";
  write_text(log, full);
  ASSERT_TRUE(append(201));
  auto lines = space::read_gc_log(cache.path(), 1000);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(util::json_str_field(lines.front(), "at"), "line 2");
  EXPECT_EQ(util::json_str_field(lines.back(), "at"), "line 201");
  EXPECT_EQ(read_text(log).back(), '\n');

  fs::remove(log);
  // A directory at the log's path makes the append fail with a message naming the place.
  fs::create_directories(log / "in the way");
  auto failed = space::append_gc_log(cache.path(), json::object{{"format", 3}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("cannot log the collection in "), std::string::npos);
}

TEST(StorageKinds, NamesInTheirOrder) {
  const char* names[] = {"build directories",  "artifact cache", "compiler drivers",        "downloads",
                         "remembered answers", "leftovers",      "crate and git downloads", "program sources"};
  // The enum's values follow the name order. Each name maps back to its kind, and lookup is
  // case-sensitive.
  for (std::size_t index = 0; index < space::kStorageKinds; ++index) {
    auto kind = static_cast<space::StorageKind>(index);
    EXPECT_EQ(space::kind_name(kind), names[index]);
    EXPECT_EQ(space::kind_from_name(names[index]), kind);
  }
  EXPECT_FALSE(space::kind_from_name("Build directories"));
}

}  // namespace
