// `zelko cache status` on a real home after real builds, the first usage
// record a first command writes, and the background collection's start.

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "background_collection.hpp"
#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "sccache_fixture.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// One hour in nanoseconds (3600 × 10^9), used to backdate the scan by two hours and a log entry by
// three, which the status shows as "2 hours ago" and "3 hours ago".
constexpr std::uint64_t kHourNs = 3'600'000'000'000;

// Links the machine's stable toolchain into a fresh home, writes a one-crate workspace and builds
// it once, so the home's first record exists; returns null when no linked home can be made, and
// callers skip then.
std::unique_ptr<Home> built_home() {
  auto h = linked_sys_home();
  if (!h) return nullptr;
  write_files(h->ws, {{"Cargo.toml", lib_manifest("tiny")}, {"src/main.rs", "fn main() {}\n"}});
  auto built = h->zelko({"build"});
  EXPECT_EQ(built.code, 0) << built.err;
  return h;
}

// Keeps only lines that end in '\n' and drops any text after the last newline: "a\nb" gives {"a"},
// while "a\n\n" gives {"a", ""}, which lets has_line find a blank separator line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Compares whole lines, so "Compiler cache: local" does not match a line that merely starts with
// it.
bool has_line(const std::string& text, const std::string& line) {
  auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The status's promise holds: the command after the first one counts the
// cache in the background.
TEST(CacheStatus, TheNextCommandCountsTheCache) {
  // The build in built_home was the first command and left an uncounted record, so this second
  // build is the next command, after which counted_usage must find the cache counted in the
  // background; the status header then carries ", counted ", and rfind at position 0 tests that
  // the header starts with the prefix.
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain";
  const fs::path cache = h->home / "cache";
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  ASSERT_TRUE(counted_usage(cache)) << "no collection counted the cache after the next command";
  auto status = h->zelko({"cache", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  const std::string header = lines_of(status.out).front();
  EXPECT_EQ(header.rfind("Zelkorin's cache: ", 0), 0u) << header;
  EXPECT_NE(header.find(", counted "), std::string::npos) << header;
}

TEST(CacheStatus, FirstCommandWritesTheFirstRecordAndStartsNothing) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain";
  const fs::path cache = h->home / "cache";
  // After that single build, the record is the first one a command writes: not counted, zero
  // bytes, not unmet, and no gc.log since no collection was due.
  auto usage = util::read_json_file(cache / "usage.json");
  ASSERT_TRUE(usage);
  EXPECT_EQ(util::json_bool(*usage, "counted"), false);
  EXPECT_EQ(util::json_u64(*usage, "total_bytes"), 0u);
  EXPECT_EQ(util::json_bool(*usage, "unmet"), false);
  EXPECT_FALSE(fs::exists(cache / "gc.log"));  // nothing was due

  auto status = h->zelko({"cache", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  const std::string dir = util::os_to_string_lossy(cache);
  EXPECT_EQ(lines_of(status.out).front(),
            "Zelkorin's cache: not counted yet, " + dir +
                "; it is counted in the background after the next command, or now by `zelko gc`");
  EXPECT_NE(status.out.find("  bounds                   at most "), std::string::npos);
  EXPECT_NE(status.out.find("(cache.max-size = auto)"), std::string::npos);
  // A blank line separates the artifact cache's section from the compiler cache's.
  EXPECT_TRUE(has_line(status.out, ""));
  EXPECT_TRUE(has_line(status.out,
                       "Compiler cache: none (cache.provider = inherit, default); Zelkorin's artifact cache keeps "
                       "what Zelkorin builds"));

  // A record a day old makes a collection due after the next command,
  // unless the collections in the background are off.
  auto old = json::parse(R"({"format":4,"scanned_ns":1,"total_bytes":0,"free_at_scan":0,"kept_by_snapshots":[],
                             "counted":true,"unmet":false,"window_ends_ns":null})");
  // scanned_ns 1 dates the scan to the start of the epoch, far more than a day back, so a
  // collection is due after the next command.
  std::ofstream(cache / "usage.json") << json::serialize(old);
  // The override is appended last so that pop_back removes exactly it; the next build then runs
  // with collections on and writes gc.log.
  h->env.emplace_back("ZELKO_CACHE_GC", "off");
  EXPECT_EQ(h->zelko({"build"}).code, 0);
  EXPECT_FALSE(fs::exists(cache / "gc.log"));
  h->env.pop_back();
  EXPECT_EQ(h->zelko({"build"}).code, 0);
  EXPECT_TRUE(fs::exists(cache / "gc.log"));
}

TEST(CacheStatus, ANearlyFullDiskGetsOneLineBeforeTheBuild) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain";
  const std::uint64_t free = fs::space(h->home.path()).available;
  // Five times the free space measured now makes the disk count as nearly full whatever it holds;
  // the build must still succeed, warn exactly once and keep its own build directory.
  h->env.emplace_back("ZELKO_CACHE_MIN_FREE", std::to_string(free * 5));
  auto build = h->zelko({"build"});
  ASSERT_EQ(build.code, 0) << build.err;
  std::size_t lines = 0;
  // The bool adds 0 or 1 per line, counting the lines that carry the warning.
  for (const auto& line : lines_of(build.err)) lines += line.find("the disk is nearly full") != std::string::npos;
  EXPECT_EQ(lines, 1u) << build.err;
  EXPECT_TRUE(fs::exists(h->managed_dir()));  // the command's own build directory stays
}

TEST(CacheStatus, CountedUsageAndCollections) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain";
  const fs::path cache = h->home / "cache";
  const std::uint64_t now = util::now_unix_ns();
  json::object usage = json::parse(R"({"format":4,"total_bytes":3221225472,"free_at_scan":1,"kept_by_snapshots":[],
      "fs_total":2,"max_bytes":3,"min_free":4,"by_kind":{"build directories":{"count":2,"bytes":2147483648},
      "artifact cache":{"count":10,"bytes":2147483648}},"counted":true,"unmet":true,"window_ends_ns":null})")
                           .as_object();
  // total_bytes is 3 GiB while the two kinds hold 2 GiB each; the 4 GiB sum exceeds the total by 1
  // GiB, which the status reports as the shared line.
  usage["scanned_ns"] = now - 2 * kHourNs;
  std::ofstream(cache / "usage.json") << json::serialize(usage);
  const std::string at = util::format_rfc3339_ns(now - 3 * kHourNs);
  // Three entries: the first, with before 2048 and after 1024, shows as 2.0 KiB -> 1.0 KiB, with
  // 2+1 = 3 removed and 2+3 = 5 kept; the second shows its "at" text as given; the format 2 entry
  // is not listed, so recent_collections holds two.
  std::ofstream(cache / "gc-log.jsonl")
      << R"({"format":3,"at":")" << at
      << R"(","before":2048,"after":1024,"removed":[{"count":2},{"count":1}],"unmet":true,)"
         R"("left":[{"count":2},{"count":3}],"cargo_left":"Cargo runs","failed":"disk trouble"})"
      << "\n"
      << R"({"format":3,"at":"yesterday","before":0,"after":0,"removed":[],"unmet":true,"failed":"disk trouble"})"
      << "\n"
      << R"({"format":2,"at":"old"})"
      << "\n";
  // 1073741824 bytes is 1 GiB, shown as "cache.max-size = 1.0 GiB" and reported as max_bytes in
  // the JSON.
  h->env.emplace_back("ZELKO_CACHE_MAX_SIZE", "1073741824");

  auto status = h->zelko({"cache", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  const std::string dir = util::os_to_string_lossy(cache);
  const auto lines = lines_of(status.out);
  ASSERT_GE(lines.size(), 8u) << status.out;
  EXPECT_EQ(lines[0], "Zelkorin's cache: 3.0 GiB, counted 2 hours ago, " + dir);
  EXPECT_EQ(lines[1], "  build directories           2.0 GiB  2");
  EXPECT_EQ(lines[2], "  artifact cache              2.0 GiB  10");
  EXPECT_EQ(lines[3],
            "  shared                      1.0 GiB  in files two kinds share (hard links), counted once in "
            "the total");
  EXPECT_EQ(lines[4].rfind("  short of its bounds      the last collection could not get within the bounds: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("  bounds                   at most 1.0 GiB (cache.max-size = 1.0 GiB), keeps ", 0), 0u)
      << lines[5];
  EXPECT_NE(lines[5].find(" of the disk free (cache.min-free = 1.0 MiB), "), std::string::npos);
  EXPECT_EQ(lines[6],
            "  collected                3 hours ago, 2.0 KiB -> 1.0 KiB, 3 removed, short of its goal with "
            "5 kept; Cargo runs");
  EXPECT_EQ(lines[7], "  collected                yesterday, 0 B -> 0 B, 0 removed, short of its goal; disk trouble");
  EXPECT_EQ(lines[8], "");

  auto shown = h->zelko({"cache", "status", "--format", "json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto doc = json::parse(shown.out);
  const auto& zelko = doc.at("zelko_cache");
  // The JSON repeats the record's fs_total of 2 as written, not a value measured now.
  EXPECT_EQ(zelko.at("usage").at("fs_total"), 2);  // the record as found
  EXPECT_EQ(zelko.at("recent_collections").as_array().size(), 2u);
  EXPECT_EQ(zelko.at("max_bytes"), 1073741824);
  EXPECT_TRUE(zelko.at("free").is_number());
  EXPECT_EQ(zelko.at("free_counted"), zelko.at("free"));
  EXPECT_EQ(doc.at("state"), "disabled");
  EXPECT_EQ(doc.at("provider_policy"), "inherit");
  EXPECT_TRUE(doc.at("existing_rustc_wrapper").is_null());
}

TEST(CacheStatus, CompilerCacheStates) {
  auto h = built_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain";
  // Setting the provider through the environment makes the last status line name
  // ZELKO_CACHE_PROVIDER as its source.
  h->env.emplace_back("ZELKO_CACHE_PROVIDER", "none");
  auto none = h->zelko({"cache", "status"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(lines_of(none.out).back(),
            "Compiler cache: none (cache.provider = none, env ZELKO_CACHE_PROVIDER); Zelkorin's artifact cache keeps "
            "what Zelkorin builds");

  // The rest needs sccache on PATH and a server started by SccacheServer.
  if (!util::find_on_path("sccache")) GTEST_SKIP() << "no sccache";
  SccacheServer sccache;
  // env.back() is the provider entry set above, now switched to sccache.
  h->env.back().second = "sccache";
  auto local = h->zelko({"cache", "status"});
  ASSERT_EQ(local.code, 0) << local.err;
  EXPECT_TRUE(has_line(local.out, "Compiler cache: local")) << local.out;
  EXPECT_TRUE(has_line(local.out,
                       "  policy            cache.provider = sccache (env ZELKO_CACHE_PROVIDER), "
                       "cache.fail = open"));
  EXPECT_TRUE(has_line(local.out, "  existing wrapper  none"));
  EXPECT_NE(local.out.find("\n  sccache           "), std::string::npos);
  // A server started just before has seen no requests, hence 0/0.
  EXPECT_NE(local.out.find("\n  since server start 0/0 cacheable requests hit, "), std::string::npos);
  EXPECT_NE(local.out.find("\n  cache size        "), std::string::npos);
  EXPECT_NE(local.out.find("\n  last run          "), std::string::npos);
  auto doc = json::parse(h->zelko({"cache", "status", "--format", "json"}).out);
  EXPECT_EQ(doc.at("state"), "local");
  EXPECT_TRUE(doc.at("server_statistics").is_object());
  // The JSON names the sccache binary found on PATH.
  EXPECT_EQ(doc.at("sccache"), json::value(util::find_on_path("sccache")->string()));
}

// Runs the program directly with ZELKO_HOME set to an empty directory, so no toolchain is needed;
// each bad command line must exit with 2 and print its message. An unknown or incomplete
// subcommand prints the whole usage, and an extra positional argument names that argument.
TEST(CacheStatus, UsageErrors) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string usage =
      "usage: zelko cache status [--format text|json] | zelko cache move DIR [--format text|json]";
  const Case cases[] = {
      {{"cache"}, usage},
      {{"cache", "--format", "json"}, usage},
      {{"cache", "stats"}, usage},
      {{"cache", "move"}, usage},
      {{"cache", "status", "extra"}, "unexpected argument \"extra\"; see `zelko help`"},
      {{"cache", "move", "a", "b"}, "unexpected argument \"b\"; see `zelko help`"},
      {{"cache", "status", "--format", "xml"}, "--format must be one of text, json"},
  };
  for (const auto& c : cases) {
    // The last argument tells the failing case apart in the test output.
    SCOPED_TRACE(c.args.back());
    platform::Command command(zelko_exe().string(), c.args);
    command.set_env("ZELKO_HOME", home.path().string());
    command.cwd = home.path();
    auto result = run(command);
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
