// The compiler driver end to end, with the real Cargo and rustc. No toolchain
// here has rustc-dev, so the driver's own build is driven to its real failure
// (a copy of the stable toolchain whose component list names rustc-dev), and
// what builds, runs and relinks through a driver uses a stand-in
// (tests/support/driver_standin.sh) that a second copy's `cargo` answers the
// driver build with. The driver program itself is checked for form only.

#include <gtest/gtest.h>

#include <future>

#include <boost/json.hpp>

#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Substring test behind every output check in this file; an empty part always matches.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Counts every kind of entry directly inside dir. Checks use it on directories that may never have
// been made, so those read as zero instead of throwing.
std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload keeps a missing path or failing stat from throwing; both give zero, as
  // a regular file does.
  if (!fs::is_directory(dir, ec)) return 0;
  // directory_iterator skips "." and "..", so an empty directory also gives zero.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Counts the per-build directories under cache/drivers whose names start with "build-". Tests use
// zero to show that a failed or refused driver build kept no such directory.
std::size_t build_dirs(const fs::path& home) {
  std::size_t count = 0;
  // Unlike entries, this is_directory has no error_code, so a failing stat throws instead of
  // counting zero.
  if (fs::is_directory(home / "cache/drivers"))
    for (const auto& entry : fs::directory_iterator(home / "cache/drivers"))
      if (entry.path().filename().string().starts_with("build-")) ++count;
  return count;
}

// Writes text to path and makes it runnable by its owner. The new mode replaces the old one, so
// others get no access at all.
void write_script(const fs::path& path, const std::string& text) {
  // ASSERT inside a void helper returns from this helper only. The calling test goes on after a
  // failed write, with the failure recorded.
  ASSERT_TRUE(util::write_bytes(path, text));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A copy of the stable toolchain made of links to its files, whose component
// list names rustc-dev. With `standin`, its cargo answers the driver's build
// with the stand-in (logging each such build) and runs the real one otherwise.
fs::path toolchain_copy(const fs::path& stable, const fs::path& dir, bool standin) {
  // Builds the copy next to the stable toolchain. Top-level files are symlinks, and lib/rustlib is
  // a real directory, so its components file can differ from the original.
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib/rustlib");
  for (const auto& entry : fs::directory_iterator(stable / "bin"))
    if (!(standin && entry.path().filename() == "cargo"))
      fs::create_symlink(entry.path(), dir / "bin" / entry.path().filename());
  // rustlib is left out here because it is rebuilt one level down. Its other entries are linked
  // one by one.
  for (const auto& entry : fs::directory_iterator(stable / "lib"))
    if (entry.path().filename() != "rustlib") fs::create_symlink(entry.path(), dir / "lib" / entry.path().filename());
  // components is skipped so the copy can get its own list, written below.
  for (const auto& entry : fs::directory_iterator(stable / "lib/rustlib"))
    if (entry.path().filename() != "components")
      fs::create_symlink(entry.path(), dir / "lib/rustlib" / entry.path().filename());
  // A missing components file gives an empty list, so the copy then names only rustc-dev. The
  // append assumes the stable list ends in a newline.
  std::string components = platform::read_file(stable / "lib/rustlib/components").value_or("");
  EXPECT_TRUE(util::write_bytes(dir / "lib/rustlib/components", components + "rustc-dev\n"));
  if (standin) {
    fs::path standin_script = source_dir() / "tests/support/driver_standin.sh";
    write_script(dir / "bin/cargo",
                 "#!/bin/sh\n"
                 "if [ \"$*\" = \"build --release --quiet\" ] && [ -f src/early_link.rs ]; then\n"
                 "  echo start >> '" +
                     (dir / "driver-builds.log").string() +
                     "'\n"
                     "  sleep 0.3\n"
                     "  mkdir -p \"$CARGO_TARGET_DIR/release\" && cp '" +
                     standin_script.string() +
                     "' \"$CARGO_TARGET_DIR/release/zelko-rustc-driver\"\n"
                     "  exit\n"
                     "fi\n"
                     "exec '" +
                     (stable / "bin/cargo").string() + "' \"$@\"\n");
  }
  return dir;
}

// A home whose default toolchain is such a copy, with a workspace: a binary
// `app` using a library `util`. Every unit is stored, however quickly it links.
struct DriverHome {
  Home home;
  fs::path stable;
  fs::path copy;

  // Order matters: the copy exists before it is linked as a toolchain, and it is made the default
  // before any build. STANDIN_RUSTC passes the stable rustc path to every later run. Setting the
  // minimum link time to min_link_ms, 0 by default, is what makes every unit stored.
  DriverHome(fs::path stable_dir, bool standin, std::int64_t min_link_ms = 0) : stable(std::move(stable_dir)) {
    copy = toolchain_copy(stable, home.work / "copy", standin);
    home.env.emplace_back("STANDIN_RUSTC", (stable / "bin/rustc").string());
    EXPECT_TRUE(util::write_bytes(home.home / "config.toml",
                                  "cache.artifacts-min-link-ms = " + std::to_string(min_link_ms) + "\n"));
    // Both toolchain commands run from the work directory and must exit 0. EXPECT lets the
    // constructor finish so that each failure is reported.
    EXPECT_EQ(home.zelko({"toolchain", "link", "copy", copy.string()}, home.work.path()).code, 0);
    EXPECT_EQ(home.zelko({"toolchain", "default", "copy"}, home.work.path()).code, 0);
    // app prints util::add(2, 3), so a correct build runs to "sum 5". Tests change util's body or
    // signature to move that number.
    write_files(home.ws, {
                             {"Cargo.toml", "[workspace]\nmembers = [\"app\", \"util\"]\nresolver = \"2\"\n"},
                             {"app/Cargo.toml", lib_manifest("app", "util = { path = \"../util\" }\n")},
                             {"app/src/main.rs", "fn main() { println!(\"sum {}\", util::add(2, 3)); }\n"},
                             {"util/Cargo.toml", lib_manifest("util")},
                             {"util/src/lib.rs", "pub fn add(a: u32, b: u32) -> u32 { a + b }\n"},
                         });
  }
  // Runs the program with the home's default arguments for the working directory, through the
  // plain overload.
  RunResult zelko(std::vector<std::string> args) const { return home.zelko(std::move(args)); }
  std::size_t driver_builds() const {
    auto log = platform::read_file(copy / "driver-builds.log").value_or("");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The compile events of `crate`, oldest first.
  std::vector<json::object> compiles(std::string_view crate) const {
    // Each event is paired with its start_wall_ns so the result can be ordered by start time. The
    // directories themselves come in no fixed order.
    std::vector<std::pair<std::uint64_t, json::object>> found;
    for (const auto& ws : fs::directory_iterator(home.home / "workspaces"))
      if (fs::is_directory(ws.path() / "events"))
        for (const auto& session : fs::directory_iterator(ws.path() / "events"))
          for (const auto& file : fs::directory_iterator(session.path())) {
            if (file.path().extension() != ".json" || file.path().filename() == "cargo-messages.json") continue;
            auto value = util::read_json_file(file.path());
            if (!value || value->at("kind") != "compile") continue;
            const auto& args = value->at("args").as_array();
            // The i + 1 bound keeps the lookahead inside args: a trailing --crate-name with no
            // value matches nothing, and empty args runs no iterations.
            for (std::size_t i = 0; i + 1 < args.size(); ++i)
              if (args[i] == "--crate-name" && args[i + 1] == json::string(crate))
                found.emplace_back(value->at("start_wall_ns").to_number<std::uint64_t>(), value->as_object());
          }
    // Oldest first, so back() is the latest compile. std::sort is not stable, so events with equal
    // start times keep no fixed order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json::object> out;
    for (auto& [_, event] : found) out.push_back(std::move(event));
    return out;
  }
  // Gives "" when the crate was never compiled or its latest compile has no link member. The tests
  // compare the result with "objects kept" or "relinked".
  std::string last_link(std::string_view crate) const {
    auto events = compiles(crate);
    if (events.empty() || !events.back().contains("link")) return "";
    return std::string(events.back().at("link").as_string());
  }
  // The managed directory's debug/deps, where the Relink tests look for the *.zelko-objects
  // directories.
  fs::path deps() const { return home.managed_dir() / "debug/deps"; }
};

// Declares var from rustup_stable() and skips the test when it is empty; GTEST_SKIP returns from
// the test body. The trailing static_assert(true) makes each use of the macro need a semicolon.
#define REQUIRE_STABLE(var)                                    \
  auto var = rustup_stable();                                  \
  if (!var) GTEST_SKIP() << "no rustup stable toolchain here"; \
  static_assert(true)

TEST(DriverProgram, TheCarriedSourcesAreFormatted) {
  // --check makes rustfmt exit nonzero without rewriting anything when either carried file differs
  // from 2021-edition formatting. Its output is printed on failure.
  auto rustfmt = util::find_on_path("rustfmt");
  if (!rustfmt) GTEST_SKIP() << "no rustfmt on PATH";
  fs::path project = source_dir() / "src/driver/project";
  auto result =
      run(platform::Command(rustfmt->string(), {"--edition", "2021", "--check", (project / "src/main.rs").string(),
                                                (project / "src/early_link.rs").string()}));
  EXPECT_EQ(result.code, 0) << result.out << result.err;
}

// What the driver does inside the compiler (outputs equal to rustc's, the
// interface hash, early linking) needs a toolchain with rustc-dev.
TEST(DriverProgram, CompilesAgainstRustcDev) {
  // Always skipped, so the suite lists the check without running it.
  GTEST_SKIP() << "not run here: no toolchain on this machine has rustc-dev (checked for form and driven to the "
                  "missing-crates failure only)";
}

// Runs against the real stable toolchain with no rustc-dev. Three builds, status and two driver
// actions check how the one failure record changes what later sessions say.
TEST(DriverBuild, AToolchainWithoutRustcDevIsToldOnceAndBuildsGoOn) {
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain here";
  write_files(home->ws, {{"Cargo.toml", lib_manifest("app")}, {"src/main.rs", "fn main() {}\n"}});

  // The first session warns and still builds, with exit code 0. It leaves exactly one record and
  // no build- directory.
  auto first = home->zelko({"build"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(has(first.err, "WARN Zelkorin's compiler driver could not be built for Rust ")) << first.err;
  EXPECT_TRUE(has(first.err, "rustc-dev cannot be installed for ")) << first.err;
  EXPECT_TRUE(has(first.err, "     the whole report is in ")) << first.err;
  EXPECT_EQ(entries(home->home / "cache/drivers/could-not-build"), 1u);
  EXPECT_EQ(build_dirs(home->home.path()), 0u);

  // The record from the first session turns the message into a NOTE that points to `zelko driver
  // status`, with no second WARN.
  auto second = home->zelko({"build"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_FALSE(has(second.err, "WARN")) << second.err;
  EXPECT_TRUE(has(second.err, "NOTE Zelkorin's compiler driver could not be built for Rust ")) << second.err;
  EXPECT_TRUE(has(second.err, "`zelko driver status` says why")) << second.err;

  auto status = home->zelko({"driver", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("could not be built for rustc 1.")) << status.out;
  EXPECT_TRUE(has(status.out, "\n`zelko driver build` tries again\n")) << status.out;

  // An explicit `driver build` ignores the record and tries again. It fails with exit 2 and gives
  // the same cause as a FAIL line.
  auto retry = home->zelko({"driver", "build"});
  EXPECT_EQ(retry.code, 2);
  EXPECT_TRUE(has(retry.err, "FAIL rustc-dev cannot be installed for ")) << retry.err;

  // A record cut short counts as absent: the next session tries again.
  for (const auto& record : fs::directory_iterator(home->home / "cache/drivers/could-not-build"))
    ASSERT_TRUE(util::write_bytes(record.path(), "{\"release\":"));
  // The third build warns again, so the truncated record was read as no record at all.
  auto third = home->zelko({"build"});
  EXPECT_TRUE(has(third.err, "WARN Zelkorin's compiler driver could not be built")) << third.err;

  auto unknown = home->zelko({"driver", "rebuild"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(has(unknown.err, "unknown `zelko driver` action `rebuild` (status, build)")) << unknown.err;
}

TEST(DriverBuild, TheRealBuildFailsOnTheMissingCompilerCrates) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, false);
  auto build = h.zelko({"build"});
  EXPECT_EQ(build.code, 0) << build.err;
  EXPECT_TRUE(has(build.err, "the driver does not compile against copy: error[E0463]: can't find crate for `"))
      << build.err;
  // The build output gives the first E0463 error and then a line ending in " more errors".
  EXPECT_TRUE(has(build.err, " more errors\n")) << build.err;
  EXPECT_EQ(entries(h.home.home / "cache/drivers/could-not-build"), 1u);
  EXPECT_EQ(build_dirs(h.home.home.path()), 0u);
  auto status = h.zelko({"driver", "status"});
  EXPECT_TRUE(has(status.out, "(stable-")) << status.out;
  EXPECT_TRUE(has(status.out, "error[E0463]")) << status.out;
}

TEST(DriverBuild, SessionsStartedTogetherBuildItOnce) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, true);
  auto first = std::async(std::launch::async, [&] { return h.zelko({"build"}); });
  auto second = std::async(std::launch::async, [&] { return h.zelko({"driver", "build"}); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(h.driver_builds(), 1u);
  // Either session may be the one that built, so the driver's name is looked for in both outputs.
  // `driver build` prints the driver path on stdout.
  EXPECT_TRUE(has(a.err + b.out, "zelko-rustc-driver")) << a.err << b.out;
  auto status = h.zelko({"driver", "status"});
  EXPECT_TRUE(status.out.starts_with("built: " + (h.home.home / "cache/drivers").string())) << status.out;
  // The driver compiled the units, and the program runs.
  EXPECT_TRUE(h.compiles("util").back().contains("driver"));
  auto ran = h.zelko({"run", "-q", "-p", "app"});
  EXPECT_EQ(ran.out, "sum 5\n") << ran.err;
}

TEST(DriverBuild, TheFirstSessionSaysTheDriverIsReady) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, true);
  auto build = h.zelko({"build"});
  EXPECT_EQ(build.code, 0) << build.err;
  // Both spellings are accepted: "OK" padded to the width of the four-letter tags, or not.
  EXPECT_TRUE(has(build.err, "OK   Compiler driver for Rust 1.") || has(build.err, "OK Compiler driver for Rust 1."))
      << build.err;
  // A second build says nothing about the driver, so the ready message comes only from the session
  // that built it.
  auto again = h.zelko({"build"});
  EXPECT_FALSE(has(again.err, "Compiler driver")) << again.err;
}

TEST(DriverBuild, ADriverThatAnswersAnotherVersionIsRefused) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, true);
  h.home.env.emplace_back("STANDIN_VERSION_SUFFIX", "x");
  auto build = h.zelko({"driver", "build"});
  EXPECT_EQ(build.code, 2);
  EXPECT_TRUE(has(build.err, "the driver built for copy does not report the compiler's own `rustc -vV`")) << build.err;
  EXPECT_EQ(build_dirs(h.home.home.path()), 0u);
}

// A driver that fails on a unit before the compiler announced an artifact is
// held back, reported once, and the unit compiled by rustc from then on.
TEST(DriverRun, AFailingDriverFallsBackToRustc) {
  REQUIRE_STABLE(stable);
  struct Case {
    const char* name;
    // A nonempty variable is set to "util", so only that crate fails. An empty one means the
    // driver file is overwritten instead.
    const char* variable;  // what makes the stand-in fail, or "" to make the driver unstartable
    const char* report_part;
  };
  // Panic, exit 127 and a driver that cannot start are each run in a fresh DriverHome. The
  // records, logs and caches of one case therefore never reach the next.
  for (const Case& c :
       {Case{"panic", "STANDIN_DRIVER_PANIC", "panicked"}, Case{"exit 127", "STANDIN_DRIVER_GONE", "cannot execute"},
        Case{"cannot start", "", "cannot run Zelkorin's compiler driver: "}}) {
    SCOPED_TRACE(c.name);
    DriverHome h(*stable, true);
    auto built = h.zelko({"driver", "build"});
    ASSERT_EQ(built.code, 0) << built.err;
    // `driver build` prints the built driver's path. Trimming removes the trailing newline.
    fs::path driver = std::string(util::trim(built.out));
    // Checks the first character, so "" picks the branch that replaces the driver.
    if (*c.variable)
      h.home.env.emplace_back(c.variable, "util");
    else
      write_script(driver, "#!/nonexistent/interpreter\n");

    auto build = h.zelko({"build"});
    EXPECT_EQ(build.code, 0) << build.err;
    // Only the start of the warning is compared. The report path goes on past the "failed"
    // directory next to the driver.
    EXPECT_TRUE(has(build.err,
                    "WARN Zelkorin's compiler driver failed on crate `util`; compiled with rustc instead "
                    "(report: " +
                        (driver.parent_path() / "failed").string()))
        << build.err;
    EXPECT_FALSE(has(build.err, "panicked")) << "the driver's own output is held back";
    // The latest util event has no "driver" member and has a "driver_failure" report path. The
    // report holds each case's own text, and the cache records why the unit was not stored.
    auto util_event = h.compiles("util").back();
    EXPECT_FALSE(util_event.contains("driver"));
    ASSERT_TRUE(util_event.contains("driver_failure"));
    auto report = platform::read_file(std::string(util_event.at("driver_failure").as_string()));
    EXPECT_TRUE(report && has(*report, c.report_part)) << report.value_or("(none)");
    EXPECT_EQ(util_event.at("cache").at("not_stored"), "compiled by rustc after Zelkorin's compiler driver failed");
    EXPECT_EQ(h.zelko({"run", "-q", "-p", "app"}).out, "sum 5\n");

    // The unit never goes to the driver again; the others still do.
    ASSERT_TRUE(util::write_bytes(h.home.ws / "util/src/lib.rs", "pub fn add(a: u32, b: u32) -> u32 { b + a }\n"));
    auto again = h.zelko({"build"});
    EXPECT_EQ(again.code, 0) << again.err;
    // The held-back unit goes straight to rustc, so there is no second warning.
    EXPECT_FALSE(has(again.err, "failed on crate")) << again.err;
    EXPECT_FALSE(h.compiles("util").back().contains("driver"));
    // Only the variable cases can show app still going to the driver. In the unstartable case the
    // driver file itself is broken.
    if (*c.variable) {
      EXPECT_TRUE(h.compiles("app").back().contains("driver"));
    }
  }
}

TEST(DriverRun, AnExitAfterTheArtifactIsTheCompilersOwnResult) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, true);
  ASSERT_EQ(h.zelko({"driver", "build"}).code, 0);
  h.home.env.emplace_back("STANDIN_DRIVER_ICE_AFTER", "util");
  auto build = h.zelko({"build"});
  EXPECT_NE(build.code, 0);
  EXPECT_FALSE(has(build.err, "failed on crate")) << build.err;
  auto event = h.compiles("util").back();
  EXPECT_EQ(event.at("exit_code"), 101);
  EXPECT_TRUE(event.contains("driver"));
  EXPECT_FALSE(event.contains("driver_failure"));
}

// The first build compiles app in full and keeps its objects. Later builds change app or its kept
// objects and check whether app is relinked or compiled in full.
TEST(Relink, AWorkspaceBinaryRelinksFromItsKeptObjects) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, true);
  auto first = h.zelko({"build"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(h.last_link("app"), "objects kept");

  // Compiled again with nothing of its own changed and no cache entry to
  // restore: linked from the kept objects.
  auto recompile = [&](const std::function<void()>& change) {
    change();
    fs::remove_all(h.home.home / "cache/artifacts/e");
    auto build = h.zelko({"build"});
    EXPECT_EQ(build.code, 0) << build.err;
  };
  // Sets the modification time to now, leaving the content as it was. Cargo compiles the file
  // again while nothing of app's own changed.
  auto touch = [&](const fs::path& file) { fs::last_write_time(file, fs::file_time_type::clock::now()); };
  recompile([&] { touch(h.home.ws / "app/src/main.rs"); });
  EXPECT_EQ(h.last_link("app"), "relinked");
  EXPECT_EQ(h.zelko({"run", "-q", "-p", "app"}).out, "sum 5\n");
  // A second relink right after the first shows that a relink keeps the objects.
  recompile([&] { touch(h.home.ws / "app/src/main.rs"); });
  EXPECT_EQ(h.last_link("app"), "relinked") << "a relink leaves what the next relink needs";

  // A touched kept object, or an edited binary, compiles in full.
  recompile([&] {
    for (const auto& dir : fs::directory_iterator(h.deps()))
      if (dir.path().extension() == ".zelko-objects")
        for (const auto& object : fs::directory_iterator(dir.path())) {
          // Two seconds are added to the object's own time rather than set to now, so its time
          // surely changes. The break moves one object in each .zelko-objects directory.
          fs::last_write_time(object.path(), fs::last_write_time(object.path()) + std::chrono::seconds(2));
          break;
        }
    touch(h.home.ws / "app/src/main.rs");
  });
  // Both the moved object and the content edit lead to "objects kept", which is a full compile.
  // The edited program then prints "total 5".
  EXPECT_EQ(h.last_link("app"), "objects kept");
  recompile([&] {
    ASSERT_TRUE(
        util::write_bytes(h.home.ws / "app/src/main.rs", "fn main() { println!(\"total {}\", util::add(2, 3)); }\n"));
  });
  EXPECT_EQ(h.last_link("app"), "objects kept");
  EXPECT_EQ(h.zelko({"run", "-q", "-p", "app"}).out, "total 5\n");
}

// With an interface hash that leaves bodies out, a library's body edit keeps
// the binary's objects: it links them again against the new library. An
// edited signature compiles the binary again.
TEST(Relink, ABodyEditInADependencyOnlyRelinksTheBinary) {
  REQUIRE_STABLE(stable);
  DriverHome h(*stable, true);
  h.home.env.emplace_back("STANDIN_INTERFACE", "signatures");
  // The ASSERTs return from this lambda only, not from the test.
  auto build = [&](const std::string& util_source) {
    ASSERT_TRUE(util::write_bytes(h.home.ws / "util/src/lib.rs", util_source));
    auto built = h.zelko({"build"});
    ASSERT_EQ(built.code, 0) << built.err;
  };
  build("pub fn add(a: u32, b: u32) -> u32 { a + b }\n");
  EXPECT_EQ(h.last_link("app"), "objects kept");

  // With a * b, util and app each have two compiles, but app is only relinked. The run gives 2 * 3
  // = 6.
  build("pub fn add(a: u32, b: u32) -> u32 { a * b }\n");
  EXPECT_EQ(h.compiles("util").size(), 2u);
  EXPECT_EQ(h.compiles("app").size(), 2u);
  EXPECT_EQ(h.last_link("app"), "relinked");
  EXPECT_EQ(h.zelko({"run", "-q", "-p", "app"}).out, "sum 6\n");

  // Going from u32 to u64 changes the signature, so app compiles in full. The run gives 2 * 3 + 1
  // = 7.
  build("pub fn add(a: u64, b: u64) -> u64 { a * b + 1 }\n");
  EXPECT_EQ(h.last_link("app"), "objects kept");
  EXPECT_EQ(h.zelko({"run", "-q", "-p", "app"}).out, "sum 7\n");
}

TEST(Relink, AQuickToLinkUnitIsNeverPrepared) {
  REQUIRE_STABLE(stable);
  // A minimum link time of 600 000 ms (ten minutes) makes app's link count as quick to link.
  DriverHome h(*stable, true, 600'000);
  ASSERT_EQ(h.zelko({"build"}).code, 0);
  auto first = h.compiles("app").back();
  EXPECT_EQ(first.at("cache").at("not_stored"), "quick to link");
  // app was not stored for relinking, and exactly one entry is under cache/artifacts/q.
  EXPECT_EQ(entries(h.home.home / "cache/artifacts/q"), 1u);
  fs::last_write_time(h.home.ws / "app/src/main.rs", fs::file_time_type::clock::now());
  ASSERT_EQ(h.zelko({"build"}).code, 0);
  // After the touch, app is compiled a second time, and that compile has no link member: nothing
  // was kept to relink from.
  EXPECT_EQ(h.compiles("app").size(), 2u);
  EXPECT_FALSE(h.compiles("app").back().contains("link"));
}

}  // namespace
