// What a build script's run directory tells: directives, whether the run
// belongs to the session and how long it took; and the build-directory
// helpers that find those directories in both of Cargo's layouts.

#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "analyze/build_script_output.hpp"
#include "inventory/layout_rules.hpp"
#include "inventory/measure.hpp"

namespace {

using namespace testing_support;

// Nanoseconds in one second, the unit of every time in these tests.
constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(Inventory, BuildDirectoryNames) {
  using P = inventory::BuildScriptPaths;
  // Stable layout: the out directory's parent is the run directory, its `output` file holds the
  // directives, and the unit name is the parent's own name.
  EXPECT_EQ(inventory::build_script_output_paths("/t/build/foo-0123456789abcdef/out"),
            (P{"/t/build/foo-0123456789abcdef", "/t/build/foo-0123456789abcdef/output", "foo-0123456789abcdef"}));
  // New layout: the run directory is `run` beside `out`, directives are in `run/stdout`, and the
  // unit name joins package and hash with '-'; upper-case hex is accepted.
  EXPECT_EQ(
      inventory::build_script_output_paths("/t/build/foo/0123456789ABCDEF/out"),
      (P{"/t/build/foo/0123456789ABCDEF/run", "/t/build/foo/0123456789ABCDEF/run/stdout", "foo-0123456789ABCDEF"}));
  // A bare `out` with no parent directories yields no paths.
  EXPECT_FALSE(inventory::build_script_output_paths("out"));
  // A directory name that is not valid UTF-8 yields no paths.
  EXPECT_FALSE(inventory::build_script_output_paths(fs::path("/t/build/\xff\xfe-1/out")));

  // The `lib` prefix and one extension are stripped whenever present, so "library" gives "rary"
  // and ".hidden" gives an empty name.
  std::vector<std::pair<std::string, std::string>> files = {{"libserde-0123.rmeta", "serde-0123"},
                                                            {"app-1", "app-1"},
                                                            {"liblib.so", "lib"},
                                                            {".hidden", ""},
                                                            {"library", "rary"}};
  for (const auto& [file, crate] : files) EXPECT_EQ(inventory::crate_name_of_file(file), crate) << file;

  // Only the new layout's 16-character hash directory directly above `out` gives a hash; mixed
  // case is kept as written.
  EXPECT_EQ(inventory::unit_hash_of_out_dir("/b/foo/aaaaBBBB00001111/out"), "aaaaBBBB00001111");
  // The stable layout puts the hash in the package directory's name, so no hash is found.
  EXPECT_FALSE(inventory::unit_hash_of_out_dir("/b/foo-aaaabbbb00001111/out"));
  EXPECT_FALSE(inventory::unit_hash_of_out_dir("/b/foo/aaaabbbb00001111/run"));

  // A build-script directory lies under `build/`, either as `name-hash` or as `name/<16 hex>/out`;
  // one non-hex character rejects it.
  std::vector<std::pair<std::string, bool>> dirs = {{"/t/debug/build/foo-1", true},
                                                    {"/t/debug/build/foo/0123456789abcdef/out", true},
                                                    {"/t/debug/deps", false},
                                                    {"/t/debug/other/foo/0123456789abcdef/out", false},
                                                    {"/t/debug/build/foo/0123456789abcdeX/out", false}};
  for (const auto& [dir, is_script] : dirs) EXPECT_EQ(inventory::is_build_script_dir(dir), is_script) << dir;

  EXPECT_EQ(inventory::unit_name("foo", "0123456789abcdef"), "foo-0123456789abcdef");
  // A name that already ends in a hash is kept as is, even when the given hash differs.
  EXPECT_EQ(inventory::unit_name("foo-0123456789abcdef", "1111111111111111"), "foo-0123456789abcdef");
  // With no hash, the name stands alone.
  EXPECT_EQ(inventory::unit_name("foo", std::nullopt), "foo");
}

TEST(Inventory, MeasureTree) {
  TempDir dir;
  // A missing tree gives no record rather than an empty one.
  EXPECT_FALSE(inventory::measure_tree(dir / "missing", "x"));
  fs::create_directories(dir / "t/a/b");
  std::ofstream(dir / "t/a/b/f") << std::string(5000, 'x');
  std::ofstream(dir / "t/g") << "12";
  fs::create_directory_symlink(dir / "t", dir / "t/a/loop");  // counted, never entered
  // Three entries count: f, g and the symlink. Following the link would recurse into `t` without
  // end.
  auto tree = inventory::measure_tree(dir / "t", "build-script-output");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->at("category"), "build-script-output");
  EXPECT_EQ(tree->at("complete"), true);
  EXPECT_EQ(tree->at("files"), 3);
  // 5,000 + 2 bytes of content, plus whatever size the symlink itself reports.
  EXPECT_GE(tree->at("logical_bytes").to_number<std::uint64_t>(), 5002u);
  // At least one 4 KiB block is allocated for the 5,000-byte file.
  EXPECT_GE(tree->at("allocated_bytes").to_number<std::uint64_t>(), 4096u);
}

// Writes the run's files and reads the record back.
boost::json::object record_for(ScriptLayout layout, std::uint64_t stamp, std::uint64_t end, const std::string& output,
                               std::uint64_t start, std::uint64_t stop) {
  TempDir dir;
  // `dir` is removed on return, so the record must be fully built from the files before then.
  fs::path out = write_script_run(dir / "build", layout, "foo", "0123456789abcdef", stamp, end, output);
  auto paths = inventory::build_script_output_paths(out).value();
  return analyze::build_script_output(paths, out.string(), start, stop).value();
}

TEST(BuildScriptOutput, DirectivesTable) {
  // Expected counts: three rerun-if-changed (`carg:` and the indented line do not count), two env
  // entries, three `rustc-link*` directives and three others.
  std::string lf =
      "cargo:rerun-if-changed=build.rs\n"
      "cargo::rerun-if-changed=src/a.rs\n"
      "cargo:rerun-if-env-changed=CC\n"
      "cargo::rerun-if-env-changed=CC\n"
      "cargo:rustc-link-lib=z\n"
      "cargo::rustc-link-search=/x\n"
      "cargo:rustc-linkwhatever\n"
      "cargo:rustc-cfg=has_x\n"
      "cargo:warning=hi\n"
      "cargo:rustc-env-long-key-of-other-form=1\n"
      "carg:rerun-if-changed=ignored\n"
      "  cargo:rerun-if-changed=ignored\n"
      "cargo:rerun-if-changed=last";  // no final line feed
  // The same text with CRLF line ends must give identical counts, so a trailing '\r' is never part
  // of a value.
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const auto& [name, layout, text] : std::vector<std::tuple<const char*, ScriptLayout, std::string>>{
           {"stable, LF", ScriptLayout::Stable, lf}, {"new layout, CRLF", ScriptLayout::New, crlf}}) {
    SCOPED_TRACE(name);
    auto record = record_for(layout, 10 * kSecond + 1, 0, text, 10 * kSecond, 20 * kSecond);
    EXPECT_EQ(record.at("rerun_if_changed"), 3);
    EXPECT_EQ(record.at("rerun_if_changed_sample"), boost::json::parse(R"(["build.rs","src/a.rs","last"])"));
    // Repeated environment names are kept, not merged.
    EXPECT_EQ(record.at("rerun_if_env_changed"), boost::json::parse(R"(["CC","CC"])"));
    EXPECT_EQ(record.at("has_rerun_directives"), true);
    // `rustc-linkwhatever` counts with the link directives, so the match is on the `rustc-link`
    // prefix.
    EXPECT_EQ(record.at("link_directives"), 3);
    EXPECT_EQ(record.at("other_directives"), 3);
  }
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "cargo:rerun-if-changed=f" + std::to_string(i) + "\n";
  // Twelve paths: the count is 12 but the sample keeps only the first ten, ending at f9.
  auto many = record_for(ScriptLayout::Stable, kSecond + 1, 0, twelve, kSecond, 2 * kSecond);
  EXPECT_EQ(many.at("rerun_if_changed"), 12);
  EXPECT_EQ(many.at("rerun_if_changed_sample").as_array().size(), 10u);
  EXPECT_EQ(many.at("rerun_if_changed_sample").as_array().back(), "f9");
  auto none = record_for(ScriptLayout::Stable, kSecond + 1, 0, "", kSecond, 2 * kSecond);
  // Empty output means no rerun directives at all.
  EXPECT_EQ(none.at("has_rerun_directives"), false);
}

TEST(BuildScriptOutput, SessionMembershipAndDurationTable) {
  struct Case {
    const char* name;
    std::uint64_t stamp, end, start, stop;
    bool in_session;
    std::optional<std::uint64_t> duration;
  };
  // The session start lies 500 ns past a whole second, so the case stamps are not whole seconds
  // themselves.
  const std::uint64_t s = 100 * kSecond + 500;
  std::vector<Case> cases = {
      {"inside", s + 10, s + 60, s, s + kSecond, true, 50},
      {"before the session", s - kSecond - 1, s - 10, s, s + kSecond, false, std::nullopt},
      {"a whole second, one second early", 99 * kSecond, 99 * kSecond + 5, 100 * kSecond, 101 * kSecond, true, 5},
      {"a sub-second stamp one ns early", 100 * kSecond - 1, 100 * kSecond, 100 * kSecond, 101 * kSecond, false,
       std::nullopt},
      {"no session times: stamp of exactly one second", kSecond, 0, 0, 0, true, std::nullopt},
      {"no session times: anything later", kSecond + 1, 0, 0, 0, false, std::nullopt},
      {"no end files", s + 10, 0, s, s + kSecond, true, std::nullopt},
      {"end equal to the start", s + 10, s + 10, s, s + kSecond, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = record_for(ScriptLayout::Stable, c.stamp, c.end, "", c.start, c.stop);
    EXPECT_EQ(record.at("ran_in_session"), c.in_session);
    // The start reported is always the stamp, inside the session or not.
    EXPECT_EQ(record.at("started_wall_ns"), c.stamp);
    if (c.duration)
      EXPECT_EQ(record.at("duration_ns"), *c.duration);
    else
      EXPECT_EQ(record.at("duration_ns"), nullptr);
  }
}

TEST(BuildScriptOutput, RecordShapeAndEndTime) {
  TempDir dir;
  fs::path out = write_script_run(dir / "build", ScriptLayout::Stable, "foo", "0123456789abcdef", 10 * kSecond + 1,
                                  10 * kSecond + 100, "");
  auto paths = inventory::build_script_output_paths(out).value();
  // "stderr" older than "root-output": the end is the later time.
  set_mtime_ns(paths.run_dir / "root-output", 10 * kSecond + 900);
  auto record = analyze::build_script_output(paths, out.string(), 10 * kSecond, 11 * kSecond).value();
  std::vector<std::string> names;
  for (const auto& member : record) names.emplace_back(member.key());
  // The record's members come in this fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"run_dir", "ran_in_session", "started_wall_ns", "duration_ns",
                                             "duration_evidence", "has_rerun_directives", "rerun_if_changed",
                                             "rerun_if_changed_sample", "rerun_if_env_changed", "link_directives",
                                             "other_directives", "generated_output_bytes"}));
  EXPECT_EQ(record.at("duration_ns"), 899);
  EXPECT_EQ(record.at("duration_evidence"),
            "mtime(stderr | root-output) - mtime(invoked.timestamp), as written by Cargo around the script's "
            "execution");
  EXPECT_GT(record.at("generated_output_bytes").to_number<std::uint64_t>(), 0u);
  // Only "root-output": its time is the end.
  fs::remove(paths.run_dir / "stderr");
  EXPECT_EQ(analyze::build_script_output(paths, out.string(), 10 * kSecond, 11 * kSecond)->at("duration_ns"), 899);
  // An output directory that is gone: size null; no stamp: no record.
  fs::remove_all(out);
  // Both session bounds are zero here, yet a record still comes back.
  EXPECT_EQ(analyze::build_script_output(paths, out.string(), 0, 0)->at("generated_output_bytes"), nullptr);
  fs::remove(paths.run_dir / "invoked.timestamp");
  EXPECT_FALSE(analyze::build_script_output(paths, out.string(), 0, 0));

  // The latest mtime among the files that exist and the given floor; missing files are skipped.
  EXPECT_EQ(analyze::latest_mtime(paths.run_dir, {"root-output", "missing"}, 5), 10 * kSecond + 900);
  // No file exists, so the floor of 5 is returned.
  EXPECT_EQ(analyze::latest_mtime(paths.run_dir, {"missing"}, 5), 5u);
  // A floor above every mtime wins.
  EXPECT_EQ(analyze::latest_mtime(paths.run_dir, {"root-output"}, UINT64_MAX), UINT64_MAX);
}

}  // namespace
