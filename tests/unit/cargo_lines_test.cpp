/*
 * Tests cargo_lines, which classifies Cargo's standard-error status lines and parses parts of
 * them. parse_status_line sorts a line into Status, Count, Activity or Other and fills the fields
 * for that kind. Helpers parse "name vX" package versions, "old -> new" version changes and fetch
 * counts. Table cases pin exact indentation and number rules, and the last test checks that every
 * piece of a real build's standard error is classified as the renderer expects.
 */
#include "cargo_lines.hpp"

#include <gtest/gtest.h>

#include "cargo_fixture.hpp"

namespace {

using cargo_lines::CargoLine;
using Kind = CargoLine::Kind;
using namespace testing_support;

// Only the fields for the expected kind are checked: done and total for Count, count for Activity,
// and text as the rest for Status.
struct LineCase {
  std::string line;
  Kind kind;
  std::string word;
  std::uint64_t done = 0, total = 0;
  std::optional<std::uint64_t> count;
  std::string text;  // text for Count and Activity, rest for Status
};

TEST(CargoLines, Classification) {
  // A leading status word must end at column 12: "   Compiling" is 3+9 characters and passes,
  // while "  Compiling" is 11 and becomes Other. A word longer than 12, like "Uncompressingg", is
  // accepted only with no indent, and one leading space makes it Other. The word must be
  // capitalised letters, so "Fini5hed" and "finished" are Other. A bar followed by "12/345" gives
  // a Count. A non-numeric tail after a bar gives an Activity, and an unbarred "3 complete; 4
  // pending" gives a Count with total 3+4=7.
  const LineCase cases[] = {
      {"   Compiling foo v1.0.130", Kind::Status, "Compiling", 0, 0, {}, "foo v1.0.130"},
      {"  Compiling foo v1.0.130", Kind::Other, "", 0, 0, {}, ""},
      {"    Building [=====>     ] 12/345: foo, bar(build)", Kind::Count, "Building", 12, 345, {}, "foo, bar(build)"},
      {"    Building [=====>     ] 12/345", Kind::Count, "Building", 12, 345, {}, ""},
      {"    Building [=====>     ] +12/+345: x", Kind::Count, "Building", 12, 345, {}, "x"},
      {"    Building [=====>     ] waiting", Kind::Activity, "Building", 0, 0, {}, "waiting"},
      {"    Building [=====>     ] 12/x: y", Kind::Activity, "Building", 0, 0, {}, "12/x: y"},
      {"       Fetch [=====>     ] 3 complete; 4 pending", Kind::Activity, "Fetch", 0, 0, {}, "3 complete; 4 pending"},
      {"       Fetch 3 complete; 4 pending", Kind::Count, "Fetch", 3, 7, {}, ""},
      {"       Fetch 3 complete; x pending", Kind::Status, "Fetch", 0, 0, {}, "3 complete; x pending"},
      {"       Fetch [ 3 complete; 4 pending", Kind::Status, "Fetch", 0, 0, {}, "[ 3 complete; 4 pending"},
      {" Downloading 12 crates, remaining bytes: 3.4 MiB", Kind::Activity, "Downloading", 0, 0, 12, "3.4 MiB"},
      {" Downloading crates ...", Kind::Activity, "Downloading", 0, 0, {}, ""},
      {" Downloading foo", Kind::Status, "Downloading", 0, 0, {}, "foo"},
      {"Downloading 12 crates, remaining bytes: 3.4 MiB", Kind::Other, "", 0, 0, {}, ""},
      {"Downloading crates ...", Kind::Other, "", 0, 0, {}, ""},
      {"warning: something odd", Kind::Other, "", 0, 0, {}, ""},
      {"Uncompressingg things", Kind::Status, "Uncompressingg", 0, 0, {}, "things"},
      {" Uncompressingg things", Kind::Other, "", 0, 0, {}, ""},
      {"    Finished", Kind::Status, "Finished", 0, 0, {}, ""},
      {"    Finished   \t", Kind::Status, "Finished", 0, 0, {}, ""},
      {"    Fini5hed x", Kind::Other, "", 0, 0, {}, ""},
      {"    finished x", Kind::Other, "", 0, 0, {}, ""},
      {"", Kind::Other, "", 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CargoLine got = cargo_lines::parse_status_line(c.line);
    ASSERT_EQ(got.kind, c.kind);
    // Other keeps the whole line, while each parsed kind is compared only on the fields it fills.
    switch (c.kind) {
      case Kind::Other:
        EXPECT_EQ(got.line, c.line);
        break;
      case Kind::Status:
        EXPECT_EQ(got.word, c.word);
        EXPECT_EQ(got.rest, c.text);
        break;
      case Kind::Count:
        EXPECT_EQ(got.word, c.word);
        EXPECT_EQ(got.done, c.done);
        EXPECT_EQ(got.total, c.total);
        EXPECT_EQ(got.text, c.text);
        break;
      case Kind::Activity:
        EXPECT_EQ(got.word, c.word);
        EXPECT_EQ(got.count, c.count);
        EXPECT_EQ(got.text, c.text);
        break;
    }
  }
}

TEST(CargoLines, PackageVersionAndChange) {
  // The name and the version after " v" are taken, and the parenthesised path after them is
  // ignored. A missing "v", an empty version or a non-digit after "v" rejects the text.
  auto package = cargo_lines::parse_package_version("foo v0.1.0 (C:\\w\\foo)");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->name, "foo");
  EXPECT_EQ(package->version, "0.1.0");
  for (std::string_view bad : {"foo version", "foo", "foo v", "foo vx"}) {
    EXPECT_FALSE(cargo_lines::parse_package_version(bad)) << bad;
  }

  auto change = cargo_lines::parse_version_change("foo v1.0.130 -> v1.0.131");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->name, "foo");
  EXPECT_EQ(change->old_version, "1.0.130");
  EXPECT_EQ(change->new_version, "1.0.131");
  // The new version may be empty when "v" is followed by a space. A missing arrow, a "v" missing
  // on either side, or nothing after the arrow rejects the text.
  auto empty_new = cargo_lines::parse_version_change("foo v1 -> v (latest)");
  ASSERT_TRUE(empty_new);
  EXPECT_EQ(empty_new->new_version, "");
  for (std::string_view bad : {"foo v1.0.130", "foo v1.0.130 -> 1.0.131", "foo v1 -> ", "foo 1 -> v2"}) {
    EXPECT_FALSE(cargo_lines::parse_version_change(bad)) << bad;
  }
}

TEST(CargoLines, FetchCounts) {
  struct Case {
    std::string before, after;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  // Counts accept a leading plus but not a bare plus or a minus, and the second part must end in "
  // pending". The 20-digit count exceeds the uint64 maximum of about 1.8e19, so it is rejected
  // rather than wrapped.
  const Case cases[] = {
      {"3", "4 pending", std::pair<std::uint64_t, std::uint64_t>{3, 4}},
      {"+3", "+4 pending", std::pair<std::uint64_t, std::uint64_t>{3, 4}},
      {"+", "4 pending", std::nullopt},
      {"-3", "4 pending", std::nullopt},
      {"3", " pending", std::nullopt},
      {"3", "4 waiting", std::nullopt},
      {"99999999999999999999", "4 pending", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cargo_lines::parse_fetch_counts(c.before, c.after);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.before << "|" << c.after;
    if (got) {
      EXPECT_EQ(std::make_pair(got->complete, got->pending), *c.want);
    }
  }
}

// Every piece of a real build's standard error, as Cargo writes it for a
// rendering session, is classified the way the renderer relies on.
TEST(CargoLines, RealBuildLines) {
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  auto build = run_cargo(dir.path(), rendered_args({"build"}));
  ASSERT_EQ(build.code, 0) << build.err;

  std::vector<std::string> compiled;
  std::uint64_t bar_lines = 0;
  bool finished = false;
  std::size_t start = 0;
  // The index runs to size inclusive so a final piece with no line ending is still checked.
  // Breaking at both carriage return and newline yields the empty pieces that are skipped.
  for (std::size_t i = 0; i <= build.err.size(); ++i) {
    if (i < build.err.size() && build.err[i] != '\n' && build.err[i] != '\r') continue;
    std::string piece = build.err.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    SCOPED_TRACE(piece);
    CargoLine line = cargo_lines::parse_status_line(piece);
    ASSERT_NE(line.kind, Kind::Other);
    // Each Compiling line must name a crate at version 0.1.0, each progress bar must count toward
    // the three crates, and Finished must report the dev profile.
    if (line.word == "Compiling") {
      ASSERT_EQ(line.kind, Kind::Status);
      auto package = cargo_lines::parse_package_version(line.rest);
      ASSERT_TRUE(package);
      EXPECT_EQ(package->version, "0.1.0");
      compiled.emplace_back(package->name);
    } else if (line.word == "Building") {
      ASSERT_EQ(line.kind, Kind::Count);
      EXPECT_EQ(line.total, 3u);
      EXPECT_LT(line.done, 3u);
      ++bar_lines;
    } else if (line.word == "Finished") {
      ASSERT_EQ(line.kind, Kind::Status);
      EXPECT_TRUE(line.rest.starts_with("`dev` profile")) << line.rest;
      finished = true;
    } else {
      // "Blocking" when another Cargo (another test's) holds the package cache.
      EXPECT_TRUE(line.word == "Locking" || line.word == "Blocking") << line.word;
      EXPECT_EQ(line.kind, Kind::Status);
    }
  }
  // Sorted because the order in which Cargo compiles the crates is not fixed.
  std::sort(compiled.begin(), compiled.end());
  EXPECT_EQ(compiled, (std::vector<std::string>{"app", "helper", "util"}));
  EXPECT_GT(bar_lines, 0u);
  EXPECT_TRUE(finished);
}

}  // namespace
