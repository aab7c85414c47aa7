// `zelko inventory` over real build directories: what a build through the
// wrapper leaves, by category and reclaimability, the stale-output plan, a
// plan blocked while another workspace builds, the shared caches, and the
// run report's storage section.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "linked_home.hpp"
#include "sections_workspace.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Runs the program in cwd and parses standard output as JSON. A nonzero exit or unparsable output
// is recorded as a non-fatal failure, and a null value is returned instead of stopping the test.
json::value json_of(const Home& h, const std::vector<std::string>& args, const fs::path& cwd) {
  auto result = h.zelko(args, cwd);
  EXPECT_EQ(result.code, 0) << result.err;
  auto value = util::parse_json(result.out);
  EXPECT_TRUE(value) << result.out;
  return value ? *value : json::value();
}

// to_number converts whichever numeric kind boost.json stored and throws if the value is not a
// number or does not fit.
std::uint64_t u64(const json::value& value) { return value.to_number<std::uint64_t>(); }

// The one build directory of the document.
const json::object& only_directory(const json::value& document) {
  // With more than one entry the whole document is printed but the first is still returned; with
  // none, at(0) throws.
  const auto& dirs = document.at("build_directories").as_array();
  EXPECT_EQ(dirs.size(), 1u) << document;
  return dirs.at(0).as_object();
}

// Builds through the wrapper, adds two entries no build writes, then checks the default inventory,
// a stale plan with a size budget and shared caches, the text form, and the analysed run's storage
// section.
TEST(Inventory, RealBuildDirectoryByCategoryAndPlan) {
  auto h = linked_sys_home();
  // A missing toolchain skips the test rather than failing it.
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_sections_workspace(*h);
  auto built = h->zelko({"build"});
  ASSERT_EQ(built.code, 0) << built.err;
  const fs::path dir = h->managed_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;

  // What no build writes: a name that is not text, and a link to a large tree.
  std::ofstream(dir / "debug/\xff-stray.bin") << "xy";
  // create_directory_symlink does not need the target to exist, so the link is counted once in
  // symlinks_not_followed whether or not the registry is on this machine.
  fs::create_directory_symlink("/usr/share/cargo/registry", dir / "debug/linked");

  // A build just now: nothing is stale within the default window.
  auto fresh = json_of(*h, {"inventory", "--format", "json"}, h->ws);
  const auto& report = only_directory(fresh);
  // Must stay complete despite the stray name that is not valid text; on failure the errors are
  // printed.
  EXPECT_EQ(report.at("complete"), true) << report.at("errors");
  for (const char* category : {"final", "dependency", "metadata", "incremental", "build-script-binary",
                               "build-script-output", "proc-macro", "fingerprint", "unknown-generated"})
    EXPECT_TRUE(report.at("categories").as_object().contains(category)) << category << report.at("categories");
  // Outputs written moments ago fall inside the default age window, so there are no candidates.
  EXPECT_EQ(u64(report.at("gc_plan").at("candidate_groups")), 0u);
  EXPECT_TRUE(report.at("reclaimability").as_object().contains("reusable"));
  // The link is one small file of the uncertain kind, its tree not counted.
  EXPECT_EQ(u64(report.at("symlinks_not_followed")), 1u);
  EXPECT_LT(u64(report.at("categories").at("unknown-generated").at("logical_bytes")), 4096u);
  // The 4096-byte bound leaves room for the two-byte stray file and the link entry, but not for
  // any tree behind the link.
  EXPECT_LT(u64(report.at("reclaimability").at("uncertain").at("allocated_bytes")), 4096u);
  // Without --caches the shared cache list stays empty.
  EXPECT_TRUE(fresh.at("shared_caches").as_array().empty());

  // A window of 0 days: every unit's output is stale, the final output stays.
  TempDir sccache;
  std::ofstream(sccache / "entry") << "cached";
  Home& home = *h;
  // Entries in env are passed to every later command built from this Home, so each later run in
  // this test sees SCCACHE_DIR.
  home.env.emplace_back("SCCACHE_DIR", sccache.path().string());
  auto stale =
      json_of(home, {"inventory", "--format", "json", "--older-than", "0", "--max-size", "1KiB", "--caches"}, h->ws);
  const auto& plan = only_directory(stale).at("gc_plan");
  EXPECT_GT(u64(plan.at("candidate_groups")), 10u);
  // With no other build running, everything planned is removable now.
  EXPECT_EQ(plan.at("reclaimable_now_bytes"), plan.at("candidate_bytes"));
  EXPECT_TRUE(plan.at("blocked_by").is_null());
  EXPECT_EQ(plan.at("regeneration_estimate").at("kind"), "measured");
  EXPECT_GT(u64(plan.at("regeneration_estimate").at("units_with_known_cost")), 5u);
  EXPECT_EQ(plan.at("size_budget").at("met_by_plan"), false);  // the final output stays
  std::set<std::string> caches;
  for (const auto& cache : stale.at("shared_caches").as_array())
    caches.insert(std::string(cache.at("category").as_string()));
  // Exactly these two caches: the directory from SCCACHE_DIR and the registry under the home's
  // cargo directory.
  EXPECT_EQ(caches, (std::set<std::string>{"compiler-cache", "cargo-registry-cache"}));
  // Expects the first listed cache to hold exactly one file.
  EXPECT_EQ(u64(stale.at("shared_caches").at(0).at("files")), 1u);

  // Same stale window in text form, run in ws by default.
  auto text = h->zelko({"inventory", "--older-than", "0", "--caches"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Build directory\n")) << text.out;
  EXPECT_NE(text.out.find("\nShared cache [compiler-cache]  " + sccache.path().string() + ": "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nShared cache [cargo-registry-cache]  " + (h->home / "cargo/registry").string() + ": "),
            std::string::npos)
      << text.out;
  // Table headers, the stale section and the closing line; inventory only reports a plan, so
  // nothing is removed.
  for (const char* line : {"  CATEGORY ", "  RECLAIMABILITY ", "\nStale in ", "  CANDIDATE ", "  Nothing was deleted"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;

  // The analysed run carries the inventory of its build directory.
  auto analysed = json_of(*h, {"analyze", "--format", "json"}, h->ws);
  // If artifacts is not an array, the reason given under unavailable is printed.
  ASSERT_TRUE(analysed.at("artifacts").is_array()) << analysed.at("unavailable");
  EXPECT_EQ(analysed.at("artifacts").as_array().size(), 1u);
  EXPECT_TRUE(analysed.at("artifacts").at(0).at("categories").as_object().contains("proc-macro"));
  EXPECT_GT(u64(analysed.at("metrics").at("artifact_allocated_bytes")), 0u);
  auto shown = h->zelko({"report"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto storage = shown.out.find("\n\nStorage\n");
  ASSERT_NE(storage, std::string::npos) << shown.out;
  // The search starts at the Storage heading, so the CATEGORY header must belong to that section.
  EXPECT_NE(shown.out.find("  CATEGORY ", storage), std::string::npos) << shown.out.substr(storage);
}

// A second workspace's build is held running while this workspace's plan is read; once it ends,
// the block must clear.
TEST(Inventory, PlanBlockedWhileAnotherWorkspaceBuilds) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, three_clean_crates());
  auto built = h->zelko({"build"});
  ASSERT_EQ(built.code, 0) << built.err;

  // The other workspace's build script says it runs, then waits to be let go.
  const fs::path other = h->work / "other";
  // The other build's script writes `started` and then waits for `release` to appear.
  const fs::path started = h->work / "started", release = h->work / "release";
  // The script polls 1200 times at 100 ms, so it returns on its own after about two minutes even
  // if `release` is never written.
  write_files(other,
              {{"Cargo.toml", lib_manifest("slow")},
               {"src/lib.rs", ""},
               {"build.rs", "fn main() {\n    std::fs::write(\"" + started.string() +
                                "\", \"\").unwrap();\n"
                                "    for _ in 0..1200 {\n        if std::path::Path::new(\"" +
                                release.string() +
                                "\").exists() { return; }\n"
                                "        std::thread::sleep(std::time::Duration::from_millis(100));\n    }\n}\n"}});
  auto command = h->command(zelko_exe(), {"build"}, other);
  // Null streams keep the background build's output out of the test's output.
  command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
  auto slow = platform::spawn(command);
  ASSERT_TRUE(slow);
  // Waits with the same bound of about two minutes for the script to signal that it runs.
  for (int i = 0; i < 1200 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(started));

  // --older-than 0 gives the plan candidates, so the block shows as zero reclaimable bytes against
  // a nonzero candidate total.
  auto blocked = json_of(*h, {"inventory", "--format", "json", "--older-than", "0"}, h->ws);
  const auto& report = only_directory(blocked);
  const auto& plan = report.at("gc_plan");
  EXPECT_EQ(plan.at("blocked_by"), "an active build owns this directory; nothing may be removed while it runs");
  EXPECT_EQ(u64(plan.at("reclaimable_now_bytes")), 0u);
  EXPECT_GT(u64(plan.at("candidate_bytes")), 0u);
  // The other workspace's running wrapper session is listed here even though its Cargo lock is
  // not.
  EXPECT_EQ(report.at("active").at("zelko_sessions").as_array().size(), 1u);
  // The other Cargo holds its lock in its own build directory, not in this one.
  EXPECT_EQ(report.at("active").at("cargo_lock_held"), false);
  // Read from the other workspace, the inventory shows its own directory's lock held.
  auto building = json_of(*h, {"inventory", "--format", "json"}, other);
  EXPECT_EQ(only_directory(building).at("active").at("cargo_lock_held"), true);
  auto text = h->zelko({"inventory", "--older-than", "0"});
  EXPECT_NE(text.out.find("  BLOCKED: an active build owns this directory"), std::string::npos) << text.out;

  // Creating `release` ends the script's loop; the build must then exit with status 0.
  std::ofstream(release) << "";
  auto ended = platform::wait(*slow);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->shell_code(), 0);

  auto free = json_of(*h, {"inventory", "--format", "json", "--older-than", "0"}, h->ws);
  EXPECT_TRUE(only_directory(free).at("gc_plan").at("blocked_by").is_null());
}

// A workspace with no build yet, then argument errors.
TEST(Inventory, OptionsAndAWorkspaceNeverBuilt) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, three_clean_crates());
  auto none = h->zelko({"inventory"});
  EXPECT_EQ(none.code, 0) << none.err;
  // No build directory yet: exit 0 with a plain message.
  EXPECT_EQ(none.out, "No build directory exists yet for this workspace; nothing to inventory.\n");
  auto empty = json_of(*h, {"inventory", "--format", "json"}, h->ws);
  // Compared as serialized text, so key order and the schema version must match exactly.
  EXPECT_EQ(json::serialize(empty), R"({"schema_version":"1.0","build_directories":[],"shared_caches":[]})");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each bad option must exit with code 2 and print its message on standard error.
  const Case cases[] = {
      {{"--older-than", "-3"}, "--older-than expects a number, got \"-3\""},
      {{"--older-than", ""}, "--older-than expects a number, got \"\""},
      {{"--max-size", "20XB"}, "--max-size \"20XB\" is not a size (examples: 20GiB, 500MB)"},
      {{"extra"}, "unexpected argument \"extra\"; see `zelko help`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"inventory"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = h->zelko(args);
    EXPECT_EQ(result.code, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // A leading plus is accepted, while a leading minus is rejected as not a number.
  EXPECT_EQ(h->zelko({"inventory", "--older-than", "+7"}).code, 0);
}

}  // namespace
