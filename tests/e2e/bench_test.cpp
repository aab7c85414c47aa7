// Benchmarks and experiments through the real session runner on small git
// workspaces: where Cargo writes, what is refused before anything is
// touched, the source edit under kill -9 and Ctrl-C, and candidate settings
// that reach only the candidate's builds.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cache_fixture.hpp"
#include "cargo_fixture.hpp"
#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "store/store.hpp"
#include "toolchain/spec.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/sha256.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Returns the empty string when the file cannot be read, so a missing file compares equal to empty
// text; the polling loops and the echo check rely on this instead of on an error.
std::string read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : std::string();
}

// A missing file hashes the same as an empty one, because read_text returns empty text for it.
std::string sha_of(const fs::path& path) { return util::sha256_hex(read_text(path)); }

// std::getline drops each newline, and a last line without a newline still counts; empty text
// gives no lines. The --list check counts its five rows this way.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A library with a build script writing OUT_DIR, a binary, a test target and
// a procedural macro from the registry.
Files measured_crate(const fs::path& vendor, const std::string& build_script) {
  // Sources are served from the vendored directory through the source replacement, so the build
  // needs no network. lib.rs includes gen.rs from OUT_DIR, so the build script must run before the
  // library compiles; paste then builds answer_value from GENERATED, which main prints and the
  // test target asserts is 7.
  return {{"Cargo.toml", lib_manifest("meas", "paste = \"1\"\n")},
          {".cargo/config.toml", "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" +
                                     vendor.string() + "\"\n"},
          {".gitignore", "/target\n"},
          {"build.rs", build_script},
          {"src/lib.rs",
           "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\n"
           "paste::paste! { pub fn [<answer _ value>]() -> u32 { GENERATED } }\n"},
          {"src/main.rs", "fn main() { println!(\"{}\", meas::answer_value()); }\n"},
          {"tests/it.rs", "#[test]\nfn answers() { assert_eq!(meas::answer_value(), 7); }\n"}};
}

// Writes only gen.rs. Tests that need no side effects from the build script use it.
const std::string kPlainScript =
    "fn main() {\n"
    "    let out = std::path::PathBuf::from(std::env::var(\"OUT_DIR\").unwrap());\n"
    "    std::fs::write(out.join(\"gen.rs\"), \"pub const GENERATED: u32 = 7;\\n\").unwrap();\n"
    "}\n";

// Also writes the file BENCH_TEST_TOUCH names, and sleeps BENCH_TEST_SLEEP_MS.
const std::string kTouchingScript =
    "fn main() {\n"
    "    let out = std::path::PathBuf::from(std::env::var(\"OUT_DIR\").unwrap());\n"
    "    std::fs::write(out.join(\"gen.rs\"), \"pub const GENERATED: u32 = 7;\\n\").unwrap();\n"
    "    if let Ok(path) = std::env::var(\"BENCH_TEST_TOUCH\") { std::fs::write(path, \"touched\").unwrap(); }\n"
    "    if let Ok(ms) = std::env::var(\"BENCH_TEST_SLEEP_MS\") {\n"
    "        std::thread::sleep(std::time::Duration::from_millis(ms.parse().unwrap()));\n"
    "    }\n"
    "}\n";

// Also appends HTTP_PROXY and MEAS_TOKEN to the file BENCH_TEST_ECHO names:
// what the build really got.
const std::string kEchoingScript =
    "use std::io::Write;\n"
    "fn main() {\n"
    "    let out = std::path::PathBuf::from(std::env::var(\"OUT_DIR\").unwrap());\n"
    "    std::fs::write(out.join(\"gen.rs\"), \"pub const GENERATED: u32 = 7;\\n\").unwrap();\n"
    "    if let Ok(path) = std::env::var(\"BENCH_TEST_ECHO\") {\n"
    "        let seen = format!(\"{} {}\\n\", std::env::var(\"HTTP_PROXY\").unwrap_or_default(),\n"
    "                           std::env::var(\"MEAS_TOKEN\").unwrap_or_default());\n"
    "        let mut file = std::fs::OpenOptions::new().create(true).append(true).open(path).unwrap();\n"
    "        file.write_all(seen.as_bytes()).unwrap();\n"
    "    }\n"
    "}\n";

// Owns the linked home. When linked_sys_home gives null, the constructor returns at once, and each
// test checks home and skips before touching store_dir.
struct BenchHome {
  std::unique_ptr<Home> home;
  fs::path store_dir;

  // The first build creates Cargo.lock, and committing everything after it lets later checks
  // expect an empty git status.
  explicit BenchHome(const std::string& build_script) : home(linked_sys_home()) {
    if (!home) return;
    write_files(home->ws, measured_crate(vendor_crates(home->home.path()), build_script));
    auto built = home->zelko({"build"});
    EXPECT_EQ(built.code, 0) << built.err;
    commit_all(home->ws);  // Cargo.lock included
    store_dir = home->home / "workspaces" / store::workspace_id(home->ws);
  }
  // Runs the zelko executable in the workspace. Each extra pair is set on the command the home has
  // already prepared, so a pair can replace a variable of the same name.
  RunResult zelko(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    auto command = home->command(zelko_exe(), std::move(args), home->ws);
    for (auto& [name, value] : env) command.set_env(name, value);
    return run(command);
  }
  // Parses standard output as JSON. When parsing fails, it records a test failure and returns a
  // JSON null, which the experiment loop checks with is_object before reading any field.
  json::value record(const RunResult& result) const {
    auto value = util::parse_json(result.out);
    EXPECT_TRUE(value) << result.out << result.err;
    return value ? *value : json::value(nullptr);
  }
  // Porcelain output is empty only when no tracked file changed and no file outside .gitignore
  // appeared. /target is ignored, so build output does not count.
  std::string git_status() const { return git(home->ws, {"status", "--porcelain"}); }
  // The error_code overloads make a missing restore directory give an empty list instead of
  // throwing. Only names with an extension are kept, and the lock file is always left out, so a
  // held lock never counts as a journal.
  std::vector<std::string> journals() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(store_dir / "restore", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() != "" && it->path().filename() != ".lock") names.push_back(it->path().filename());
    return names;
  }
};

// Turns each run into "phase iteration"; for example, a run with phase "measured" and iteration 2
// becomes "measured 2".
std::vector<std::string> phases(const json::value& record) {
  std::vector<std::string> out;
  for (const auto& run : record.at("runs").as_array())
    out.push_back(fmt::format("{} {}", run.at("phase").as_string().c_str(), run.at("iteration").as_int64()));
  return out;
}

// name -> modification time of every file below `dir`, `skip` left out.
std::map<std::string, fs::file_time_type> tree_times(const fs::path& dir, const fs::path& skip) {
  // Keys are paths relative to dir, and directories are included. When the walk reaches skip, that
  // entry is neither recorded nor entered. Callers here pass an empty path, which matches no
  // entry, so nothing is skipped.
  std::map<std::string, fs::file_time_type> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().lexically_relative(dir).string()] = fs::last_write_time(it->path());
  }
  return out;
}

TEST(Benchmark, MeasuresInItsOwnDirectoryAndEachScenarioStartsAsItSays) {
  BenchHome b(kPlainScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // managed_dir is the target directory the user's builds write to. The benchmark must build under
  // zelko-bench/<scenario>-default inside it and leave debug alone.
  const fs::path target = b.home->managed_dir();
  const fs::path own = target / "zelko-bench/no-change-default";
  // A snapshot of every modification time under the user's debug output, compared after each
  // benchmark to show no file was rebuilt or touched.
  const auto user_tree = tree_times(target / "debug", {});
  ASSERT_TRUE(user_tree.contains("meas"));

  auto result = b.zelko({"benchmark", "--format", "json"});
  ASSERT_EQ(result.code, 0) << result.err;
  std::vector<std::string> progress;
  // Each progress line ends with a bracketed part that varies between runs, so only the text
  // before " [" is compared. The default schedule is one prime run, one warmup and three measured
  // runs.
  for (const auto& line : split_lines(result.err))
    if (line.starts_with("     Benchmark ")) progress.emplace_back(line.substr(0, line.find(" [")));
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "     Benchmark no-change: prime 1/1", "     Benchmark no-change: warmup 1/1",
                          "     Benchmark no-change: measured 1/3", "     Benchmark no-change: measured 2/3",
                          "     Benchmark no-change: measured 3/3"}));
  auto record = b.record(result);
  EXPECT_EQ(record.at("state"), "complete");
  EXPECT_EQ(record.at("samples_valid"), 3);
  // The printed record hides the cache location behind $ZELKO_CACHE, while the stored copy checked
  // below keeps the real path.
  EXPECT_EQ(record.at("build_directory").as_string(),
            "$ZELKO_CACHE/builds/" + target.filename().string() + "/zelko-bench/no-change-default");
  EXPECT_TRUE(record.at("summary").is_object());
  // Records are stored as benchmarks/<id>.json under the workspace's store directory.
  auto stored = util::read_json_file(b.store_dir / "benchmarks" / (std::string(record.at("id").as_string()) + ".json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("build_directory"), json::value(own.string())) << "stored with its real paths";
  EXPECT_EQ(stored->at("runs"), record.at("runs"));
  // The marker is what later benchmarks look for before deleting this directory; the refusals test
  // deletes nothing without it.
  EXPECT_EQ(read_text(own / ".zelko-owned"), "benchmark build directory created by zelko; safe to delete\n");
  EXPECT_TRUE(fs::is_directory(own / "debug"));
  EXPECT_EQ(tree_times(target / "debug", {}), user_tree) << "the user's build output is untouched";
  // Each run's session carries the scenario into its report.
  const auto first = record.at("runs").as_array()[0].at("run_id").as_string();
  auto report = util::read_json_file(b.store_dir / "runs" / (std::string(first) + ".json"));
  ASSERT_TRUE(report);
  EXPECT_EQ(util::json_compact(*util::json_path(*report, "run.scenario.phase")), "\"prime\"");

  // Taken before any scenario runs, so that after small-edit the source can be shown to be
  // restored byte for byte.
  const std::string source_sha = sha_of(b.home->ws / "src/lib.rs");
  struct Case {
    const char* scenario;
    std::vector<std::string> phases;
    bool cold;
  };
  // Cold scenarios start from nothing and need no prime run. small-edit primes first, so its
  // phases are prime 1 followed by the measured runs.
  const Case cases[] = {
      {"clean", {"measured 1", "measured 2"}, true},
      {"small-edit", {"prime 1", "measured 1", "measured 2"}, false},
      {"test-build", {"measured 1", "measured 2"}, true},
      {"release", {"measured 1", "measured 2"}, true},
  };
  for (const auto& c : cases) {
    // --allow-mutation is passed to every scenario, but only small-edit edits the source; the
    // others must report a null mutation.
    auto ran = b.zelko({"benchmark", "--scenario", c.scenario, "--reps", "2", "--warmups", "0", "--allow-mutation",
                        "--format", "json"});
    ASSERT_EQ(ran.code, 0) << c.scenario << ran.err;
    auto rec = b.record(ran);
    EXPECT_EQ(phases(rec), c.phases) << c.scenario;
    // 59 bytes is the length of the marker text checked above, newline included, so each
    // scenario's directory gets the same marker.
    EXPECT_EQ(read_text(target / "zelko-bench" / (std::string(c.scenario) + "-default") / ".zelko-owned").size(), 59u);
    // Units compiled and restored in each run, as its report counts them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    for (const auto& run : rec.at("runs").as_array()) {
      auto report = util::read_json_file(b.store_dir / "runs" / (std::string(run.at("run_id").as_string()) + ".json"));
      ASSERT_TRUE(report) << c.scenario;
      // json_u64 yields an empty optional when a count is absent or not a number, and both counts
      // must be present before they are compared.
      auto compiled = util::json_u64(*util::json_member(*report, "metrics"), "units_compiled");
      auto restored = util::json_u64(*util::json_member(*report, "metrics"), "units_restored");
      ASSERT_TRUE(compiled && restored) << c.scenario;
      counts.emplace_back(*compiled, *restored);
    }
    // For cold scenarios, counts[0] and counts[1] are the two measured runs. Each run compiling
    // the same number of units and restoring none shows that nothing carried over between
    // iterations.
    if (c.cold) {
      // Every iteration builds everything, nothing left from the one before,
      // not even in an artifact cache.
      EXPECT_GE(counts[0].first, 3u) << c.scenario;
      EXPECT_EQ(counts[1], counts[0]) << c.scenario;
      EXPECT_EQ(counts[0].second, 0u) << c.scenario;
    } else {
      // For small-edit, counts[0] is the prime run that builds everything and counts[1] is the
      // first measured run after the edit. The measured run compiles fewer units than the prime
      // run, but at least one.
      EXPECT_LT(counts[1].first, counts[0].first) << "an edit rebuilds only what it touches";
      EXPECT_GE(counts[1].first, 1u);
    }
    // Only small-edit reports a mutation, with the edited file shown as $WORKSPACE/src/lib.rs and
    // restored set to true.
    if (std::string_view(c.scenario) == "small-edit") {
      EXPECT_EQ(rec.at("mutation").at("restored"), true);
      EXPECT_EQ(rec.at("mutation").at("file"), "$WORKSPACE/src/lib.rs");
    } else {
      EXPECT_TRUE(rec.at("mutation").is_null());
    }
  }
  // After all scenarios: the source matches its hash, git sees no change, no restore journal is
  // left, and the user's build output is untouched.
  EXPECT_EQ(sha_of(b.home->ws / "src/lib.rs"), source_sha);
  EXPECT_EQ(b.git_status(), "");
  EXPECT_TRUE(b.journals().empty());
  EXPECT_EQ(tree_times(target / "debug", {}), user_tree);
}

TEST(Benchmark, RefusalsTouchNothing) {
  BenchHome b(kPlainScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path bench_dir = b.home->managed_dir() / "zelko-bench";
  // outside.rs lies outside the workspace, and SHOUT.RS has an upper-case extension; both are
  // rejected as edit targets below.
  const fs::path outside = b.home->work.path() / "outside.rs";
  std::ofstream(outside) << "fn outside() {}\n";
  std::ofstream(b.home->ws / "src/SHOUT.RS") << "fn shout() {}\n";
  const std::string sha = sha_of(b.home->ws / "src/lib.rs");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> before;
    std::string message;
    std::optional<fs::path> cwd = std::nullopt;
  };
  // Every case must exit with code 2, start standard error with "FAIL " and contain its message.
  // The checks after each case show that no record, edit or journal was made.
  const Case cases[] = {
      {"unmarked directory",
       {"benchmark"},
       [&] {
         // A directory with user content but no marker, placed where the no-change scenario would
         // clear its build directory.
         fs::create_directories(bench_dir / "no-change-default");
         std::ofstream(bench_dir / "no-change-default/keep") << "mine";
       },
       "lacks the .zelko-owned marker; refusing to delete a directory Zelkorin does not own"},
      {"link at the place",
       {"benchmark", "--scenario", "clean"},
       [&] {
         fs::create_directories(bench_dir);
         // A symlink into the workspace sources at the clean scenario's place. The refusal must
         // not delete through it, which the check that src/lib.rs still exists confirms.
         fs::create_directory_symlink(b.home->ws / "src", bench_dir / "clean-default");
       },
       "is not a directory Zelkorin created; refusing to delete it"},
      {"target dir",
       {"benchmark", "--", "build", "--target-dir", "x"},
       {},
       "benchmarks manage their own build directory; remove --target-dir"},
      {"clean",
       {"benchmark", "--", "clean"},
       {},
       "`clean` is not a build command; benchmarks measure build, check, test, bench, run, doc, rustc or clippy"},
      {"reps 0", {"benchmark", "--reps", "0"}, {}, "--reps must be at least 1"},
      {"unknown scenario",
       {"benchmark", "--scenario", "Clean"},
       {},
       "unknown scenario `Clean` (available: clean, no-change, small-edit, test-build, release)"},
      {"no workspace",
       {"benchmark"},
       {},
       "benchmarks need a Cargo workspace; run this inside one",
       b.home->work.path()},
      {"no permission",
       {"benchmark", "--scenario", "small-edit"},
       {},
       "the small-edit scenario temporarily edits " + (b.home->ws / "src/lib.rs").string() +
           "; pass --allow-mutation or set benchmark.allow-mutation = true to permit it non-interactively"},
      {"edit outside",
       {"benchmark", "--scenario", "small-edit", "--allow-mutation", "--edit", outside.string()},
       {},
       outside.string() + " is outside the workspace " + b.home->ws.string() + "; refusing to edit it"},
      {"edit .RS",
       {"benchmark", "--scenario", "small-edit", "--allow-mutation", "--edit", "src/SHOUT.RS"},
       {},
       (b.home->ws / "src/SHOUT.RS").string() + " is not a Rust source file; the synthetic edit is a `//` comment"},
      {"list with more",
       {"benchmark", "--list", "--reps", "2"},
       {},
       "unexpected argument \"--reps\"; see `zelko help`"},
      {"reps not a number", {"benchmark", "--reps", "x"}, {}, "--reps expects a number, got \"x\""},
      {"timeout zero", {"benchmark", "--timeout", "0s"}, {}, "--timeout \"0s\" is not a duration (examples: 90s, 5m)"},
      {"timeout text",
       {"benchmark", "--timeout", "soon"},
       {},
       "--timeout \"soon\" is not a duration (examples: 90s, 5m)"},
      {"experiment without setting",
       {"experiment"},
       {},
       "an experiment needs at least one candidate setting (--set KEY=VALUE, --env KEY=VALUE, --linker, "
       "--codegen-units, --debug)"},
      {"experiment bad set",
       {"experiment", "--set", "not toml"},
       {},
       "--set \"not toml\" is not a valid Cargo `--config` assignment (TOML `key = value`)"},
      {"experiment env", {"experiment", "--env", "NOVALUE"}, {}, "--env expects KEY=VALUE, got \"NOVALUE\""},
      {"experiment name",
       {"experiment", "--name", "my exp", "--set", "a=1"},
       {},
       "experiment name \"my exp\" may only contain letters, digits, `-` and `_`"},
      {"experiment kind",
       {"experiment", "none", "--set", "a=1"},
       {},
       "unknown experiment kind `none` (codegen, linker, or none)"},
      {"linker with RUSTFLAGS", {"experiment", "--linker", "lld"}, {}, "pass the whole flag list with --set"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    // Cases without a cwd run in the workspace; "no workspace" runs in the work directory, which
    // holds no Cargo project.
    auto command = b.home->command(zelko_exe(), c.args, c.cwd.value_or(b.home->ws));
    // Only this case gets RUSTFLAGS, which is what makes --linker ask for the whole flag list
    // through --set.
    if (std::string_view(c.name) == "linker with RUSTFLAGS") command.set_env("RUSTFLAGS", "-Cdebuginfo=0");
    // With standard input null, no prompt can be answered, so the small-edit permission case must
    // fail instead of waiting for a reply.
    command.in.kind = platform::Stdio::Null;
    auto result = run(command);
    EXPECT_EQ(result.code, 2) << c.name << ": " << result.err;
    EXPECT_TRUE(result.err.starts_with("FAIL ")) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
    // No case may create the benchmarks directory, which shows that each refusal happens before
    // anything is recorded.
    EXPECT_FALSE(fs::exists(b.store_dir / "benchmarks")) << c.name;
    EXPECT_EQ(sha_of(b.home->ws / "src/lib.rs"), sha) << c.name;
    EXPECT_TRUE(b.journals().empty()) << c.name;
  }
  EXPECT_EQ(read_text(bench_dir / "no-change-default/keep"), "mine");
  EXPECT_TRUE(fs::is_regular_file(b.home->ws / "src/lib.rs"));

  // --list alone succeeds and prints one row for each of the five scenarios named in the
  // unknown-scenario message.
  auto list = b.zelko({"benchmark", "--list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(split_lines(list.out).size(), 5u);
  EXPECT_TRUE(list.out.starts_with("clean       cold  cargo build            full build")) << list.out;
}

TEST(Benchmark, ASecondBenchmarkOfTheWorkspaceWaitsForTheFirst) {
  BenchHome b(kPlainScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  fs::create_directories(b.store_dir / "restore");
  // Holding the workspace's restore lock makes the spawned benchmark behave as if another
  // benchmark or experiment were running.
  auto held = util::lock_exclusive(b.store_dir / "restore/.lock");
  ASSERT_TRUE(held);
  const fs::path out = b.home->work.path() / "out.txt", err = b.home->work.path() / "err.txt";
  // Output goes to files rather than pipes so the test can poll standard error while the child is
  // still blocked.
  auto out_fd = platform::open_output(out, platform::OutputMode::Truncate);
  auto err_fd = platform::open_output(err, platform::OutputMode::Truncate);
  ASSERT_TRUE(out_fd && err_fd);
  auto command = b.home->command(zelko_exe(), {"benchmark", "--reps", "1", "--warmups", "0"}, b.home->ws);
  command.out = {platform::Stdio::Fd, out_fd->get()};
  command.err = {platform::Stdio::Fd, err_fd->get()};
  auto child = platform::spawn(without_outside_zelko_env(command));
  ASSERT_TRUE(child);
  const std::string note = "NOTE another benchmark or experiment is running in this workspace; waiting for it\n";
  // A loaded machine may take long to start it.
  for (int i = 0; i < 6000 && read_text(err) != note; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(err), note);
  EXPECT_FALSE(fs::exists(b.home->managed_dir() / "zelko-bench")) << "nothing done while waiting";
  // Releasing the lock lets the waiting benchmark go on; it must then finish with code 0.
  held->release();
  auto ended = platform::wait(*child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << read_text(err);
  // The text form of the record.
  EXPECT_TRUE(read_text(out).starts_with("Benchmark ")) << read_text(out);
  EXPECT_NE(read_text(out).find("scenario no-change (warm): COMPLETE"), std::string::npos) << read_text(out);
}

// Starts a small-edit benchmark in a process group of its own, so that the
// Cargo a kill leaves behind can be waited for.
platform::Child start_small_edit(const BenchHome& b) {
  // The benchmark runs under setsid, and the tests then use the child's pid as the id of the group
  // whose leftover processes wait_for_group polls.
  auto command = b.home->command("setsid",
                                 {zelko_exe().string(), "benchmark", "--scenario", "small-edit", "--reps", "4",
                                  "--warmups", "0", "--allow-mutation"},
                                 b.home->ws);
  // The build script sleeps 150 ms in each build, which stretches the schedule so kills at the
  // listed delays land at different stages.
  command.set_env("BENCH_TEST_SLEEP_MS", "150");
  command.out.kind = platform::Stdio::Null;
  command.err.kind = platform::Stdio::Null;
  auto child = platform::spawn(without_outside_zelko_env(command));
  EXPECT_TRUE(child);
  return std::move(*child);
}

// kill with signal 0 on the negative id succeeds while any member of the group is alive. Polls
// every 25 ms, up to 2400 times (60 s in all).
void wait_for_group(int pgid) {
  for (int i = 0; i < 2400 && ::kill(-pgid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// The priming build comes first: a minute at most, on a loaded machine.
bool wait_for_edit(const fs::path& file) {
  // The benchmark's synthetic edit contains this marker comment; polls every 10 ms for up to 60 s,
  // since the priming build runs first.
  for (int i = 0; i < 6000; ++i) {
    if (read_text(file).find("// zelko-benchmark-edit ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Benchmark, KilledAnywhereTheNextOneRestoresTheSource) {
  BenchHome b(kTouchingScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const fs::path source = b.home->ws / "src/lib.rs";
  const std::string original = read_text(source);
  const std::string sha = sha_of(source);
  // Expected on standard error only when the killed run left the source edited.
  const std::string warn = "WARN restored " + source.string() + " (left edited by an interrupted benchmark)";

  // kill -9 at instants spread over the schedule, and once just as an edit lands.
  for (int delay_ms : {20, 150, 400, 700, 1100, -1}) {
    SCOPED_TRACE(delay_ms);
    auto child = start_small_edit(b);
    if (delay_ms < 0)
      ASSERT_TRUE(wait_for_edit(source));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child.pid, SIGKILL);
    ASSERT_TRUE(platform::wait(child));
    // Waiting for Cargo and the compilers the kill left behind keeps them from writing while the
    // next benchmark runs.
    wait_for_group(child.pid);
    // At a fixed delay, the kill may land before the edit or after it was undone, so the state of
    // the file decides whether the warning is expected.
    const bool left_edited = read_text(source) != original;
    if (delay_ms < 0) {
      EXPECT_TRUE(left_edited);
    }
    // A plain no-change benchmark. It must still restore the source left edited before it
    // measures.
    auto next = b.zelko({"benchmark", "--reps", "1", "--warmups", "0", "--format", "json"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.err.find(warn) != std::string::npos, left_edited) << next.err;
    EXPECT_EQ(sha_of(source), sha);
    EXPECT_TRUE(b.journals().empty());
  }

  // Ctrl-C: the benchmark ends as the signal asked, with the file restored.
  {
    auto child = start_small_edit(b);
    ASSERT_TRUE(wait_for_edit(source));
    ::kill(child.pid, SIGINT);
    auto ended = platform::wait(child);
    ASSERT_TRUE(ended);
    // The exit code follows the shell convention for death by signal: 128 plus SIGINT's number.
    EXPECT_EQ(ended->code, 128 + SIGINT);
    wait_for_group(child.pid);
    EXPECT_EQ(sha_of(source), sha);
    EXPECT_TRUE(b.journals().empty());
  }

  // A line of the user's after the edit: refused, file and backup as they are.
  auto child = start_small_edit(b);
  ASSERT_TRUE(wait_for_edit(source));
  ::kill(child.pid, SIGKILL);
  ASSERT_TRUE(platform::wait(child));
  wait_for_group(child.pid);
  // The user's appended line makes the file differ from the edited state the journal knows, so the
  // next benchmark must not restore it.
  std::ofstream(source, std::ios::app) << "pub fn mine() {}\n";
  const std::string users = read_text(source);
  auto journals = b.journals();
  // The kill leaves two journal files; the backup of the original content is the one ending in
  // .orig.
  ASSERT_EQ(journals.size(), 2u);
  const fs::path backup = b.store_dir / "restore" / (journals[0].ends_with(".orig") ? journals[0] : journals[1]);
  EXPECT_EQ(read_text(backup), original);
  auto refused = b.zelko({"benchmark", "--reps", "1", "--warmups", "0"});
  // The refusal exits with code 2 and leaves the source, the backup and the list of journals
  // exactly as they were.
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find(source.string() +
                             " was edited by an interrupted benchmark and has changed since; it "
                             "was NOT restored automatically.\n  original content: " +
                             backup.string()),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(read_text(source), users);
  EXPECT_EQ(read_text(backup), original);
  EXPECT_EQ(b.journals(), journals);
}

TEST(Benchmark, OnlyASourceTouchedDuringAMeasurementSpoilsIt) {
  BenchHome b(kTouchingScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // The "target" case's build script writes target/x, which would fail if the workspace target
  // directory did not already exist.
  fs::create_directories(b.home->ws / "target");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string touch;
    std::optional<std::string> reason;
  };
  // A new file under src spoils the measurement. Writes to target and to Cargo.lock do not. A 1 ms
  // time limit spoils it with its own reason.
  const Case cases[] = {
      {"source", {}, (b.home->ws / "src/new.rs").string(), "source files changed during the measurement"},
      {"target", {}, (b.home->ws / "target/x").string(), std::nullopt},
      {"lock file", {}, (b.home->ws / "Cargo.lock").string(), std::nullopt},
      {"time limit", {"--timeout", "1ms"}, "", "timed out after 1ms"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"benchmark", "--scenario", "clean",    "--reps", "1",
                                     "--warmups", "0",          "--format", "json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::vector<std::pair<std::string, std::string>> env;
    // An empty touch path sets no variable, so the time-limit case's build writes no extra file.
    if (!c.touch.empty()) env.emplace_back("BENCH_TEST_TOUCH", c.touch);
    auto result = b.zelko(args, env);
    // A spoiled single run leaves no valid sample, so the benchmark exits with code 1 and state
    // "invalid".
    EXPECT_EQ(result.code, c.reason ? 1 : 0) << c.name << result.err;
    auto record = b.record(result);
    const auto& sample = record.at("runs").as_array().at(0);
    EXPECT_EQ(util::json_compact(sample.at("invalid_reason")),
              c.reason ? util::json_compact(json::value(*c.reason)) : "null")
        << c.name;
    EXPECT_TRUE(sample.at("wall_time_ns").is_number()) << c.name;
    EXPECT_EQ(record.at("state"), c.reason ? "invalid" : "complete") << c.name;
    if (c.reason) {
      EXPECT_EQ(record.at("failure"), "no valid measured run");
    }
    if (!c.extra.empty()) {
      // The 1ms timeout is recorded in nanoseconds: 1 ms = 1,000,000 ns.
      EXPECT_EQ(record.at("requested").at("timeout_ns"), 1'000'000);
    }
    // The next case must start without src/new.rs. fs::remove returns false without throwing when
    // the file is absent.
    fs::remove(b.home->ws / "src/new.rs");
  }
}

// Returns only standard output, which the linker checks below search.
std::string readelf(const std::vector<std::string>& args) { return run(platform::Command("readelf", args)).out; }

TEST(Experiment, CandidatesBuildOnlyWithTheirSettingsAndLeaveTheProjectAlone) {
  BenchHome b(kPlainScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // The host triple names the target table in the bad-link case's rustflags key.
  const std::string host = toolchain::default_host();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string status;
    std::function<void(const json::value& result, const fs::path& candidate_dir)> check;
  };
  const Case cases[] = {
      {"codegen units",
       {"experiment", "--codegen-units", "1", "--reps", "2", "--warmups", "0", "--", "build"},
       0,
       "",
       [&](const json::value& result, const fs::path&) {
         // --codegen-units 1 becomes the Cargo config assignment profile.dev.codegen-units=1. Both
         // the candidate record and the baseline record must be stored.
         EXPECT_EQ(result.at("candidate_settings").at("cargo_config"), json::array{"profile.dev.codegen-units=1"});
         EXPECT_TRUE(
             fs::is_regular_file(b.store_dir / "benchmarks" / (std::string(result.at("id").as_string()) + ".json")));
         EXPECT_TRUE(fs::is_regular_file(b.store_dir / "benchmarks" /
                                         (std::string(result.at("baseline_benchmark").as_string()) + ".json")));
       }},
      {"lld",
       {"experiment", "linker", "--linker", "lld", "--reps", "1", "--warmups", "0"},
       0,
       "",
       [&](const json::value&, const fs::path& dir) {
         // LLD leaves "Linker: LLD" in the .comment section of the candidate's binary.
         EXPECT_NE(readelf({"-p", ".comment", (dir / "debug/meas").string()}).find("Linker: LLD"), std::string::npos);
       }},
      {"gold",
       {"experiment", "linker", "--linker", "gold", "--name", "gold", "--reps", "1", "--warmups", "0"},
       0,
       "",
       [&](const json::value&, const fs::path& dir) {
         // gold adds a note that readelf -n shows as NT_GNU_GOLD_VERSION.
         EXPECT_NE(readelf({"-n", (dir / "debug/meas").string()}).find("NT_GNU_GOLD_VERSION"), std::string::npos);
       }},
      {"verified",
       {"experiment", "--env", "CARGO_INCREMENTAL=0", "--verify", "test", "--reps", "1", "--warmups", "0"},
       0,
       "",
       [&](const json::value& result, const fs::path&) {
         EXPECT_EQ(result.at("verification").at("performed"), true);
         EXPECT_EQ(result.at("verification").at("passed"), true);
         EXPECT_EQ(result.at("candidate_settings").at("environment"), json::array{"CARGO_INCREMENTAL=0"});
       }},
      {"bad link argument",
       {"experiment", "--name", "bad", "--set",
        "target." + host + ".rustflags=[\"-C\",\"link-arg=-Wl,--no-such-flag-anywhere\"]", "--verify", "test", "--reps",
        "1", "--warmups", "0"},
       1,
       "invalid",
       [&](const json::value& result, const fs::path&) {
         // A link argument no linker accepts keeps the candidate from building, so the experiment
         // is invalid, exits with code 1, and verification reports the same cause.
         EXPECT_EQ(result.at("reason"), "the candidate settings did not build");
         EXPECT_EQ(result.at("verification").at("reason"), "the candidate did not build");
       }},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // --format json must precede any "--" passthrough. For example, the codegen case's [..., "0",
    // "--", "build"] becomes [..., "0", "--format", "json", "--", "build"]; other cases get it
    // appended at the end.
    args.insert(args.end() - (c.args.back() == "build" ? 2 : 0), {"--format", "json"});
    auto ran = b.zelko(args);
    EXPECT_EQ(ran.code, c.code) << c.name << ": " << ran.err;
    auto result = b.record(ran);
    // A record that failed to parse has already been reported by record, so the case is skipped
    // rather than read further.
    if (!result.is_object()) continue;
    if (!c.status.empty()) {
      EXPECT_EQ(result.at("status").as_string(), c.status) << c.name;
    } else {
      EXPECT_NE(result.at("status"), "invalid") << c.name << ": " << result.at("reason");
    }
    auto candidate = util::read_json_file(b.store_dir / "benchmarks" /
                                          (std::string(result.at("candidate_benchmark").as_string()) + ".json"));
    ASSERT_TRUE(candidate) << c.name;
    // The candidate's build directory comes from its stored benchmark record; the linker checks
    // inspect the binary there.
    c.check(result, std::string(candidate->at("build_directory").as_string()));
    // The experiment must not leave any change in the project itself.
    EXPECT_EQ(b.git_status(), "") << c.name;
  }
}

// The candidate's Cargo gets its secrets as given; no file under the home, no
// result and no output keeps them.
TEST(Experiment, SecretsReachTheCandidateButNoRecordOrOutput) {
  BenchHome b(kEchoingScript);
  if (!b.home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // Each secret is a distinct string found nowhere else, so any match in output or files shows a
  // leak.
  const std::vector<std::string> secrets = {"pw-a1b2c3-config", "pw-d4e5f6-proxy", "tok-g7h8i9-cargo-env"};
  const fs::path echo = b.home->work / "seen.txt";
  // A proxy URL with a password in it. Builds here are offline, so the address is never contacted.
  const std::string proxy = "http://u:" + secrets[1] + "@127.0.0.1:9";
  // Offline builds of vendored sources never use a proxy. (Cargo refuses
  // registry tokens given through --config, so that a candidate with one
  // would not build.)
  auto ran = b.zelko({"experiment", "--set", "http.proxy=\"http://u:" + secrets[0] + "@127.0.0.1:9\"", "--set",
                      "env.MEAS_TOKEN=\"" + secrets[2] + "\"", "--env", "HTTP_PROXY=" + proxy, "--verify", "build",
                      "--reps", "1", "--warmups", "0"},
                     {{"BENCH_TEST_ECHO", echo.string()}});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  // The summary shows every setting with the password and token replaced by <redacted>.
  EXPECT_NE(ran.out.find("candidate settings: http.proxy=\"http://<redacted>@127.0.0.1:9\", env.MEAS_TOKEN=<redacted> "
                         "HTTP_PROXY=http://<redacted>@127.0.0.1:9\n"),
            std::string::npos)
      << ran.out;
  // The build script echoes what it actually received, which shows the real values still reached
  // the candidate's build.
  EXPECT_NE(read_text(echo).find(proxy + " " + secrets[2] + "\n"), std::string::npos) << read_text(echo);

  for (const auto& secret : secrets) {
    EXPECT_EQ(ran.out.find(secret), std::string::npos) << secret << " in the output:\n" << ran.out;
    EXPECT_EQ(ran.err.find(secret), std::string::npos) << secret << " on standard error:\n" << ran.err;
  }
  std::size_t files = 0;
  // Scans every regular file under the home. Symlinks are skipped, so linked content outside the
  // home is not read.
  for (auto it = fs::recursive_directory_iterator(b.home->home.path()); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    ++files;
    const std::string bytes = read_text(it->path());
    for (const auto& secret : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << it->path();
  }
  // At least one file must have been scanned, so the search for secrets is not empty.
  EXPECT_GT(files, 0u);
}

}  // namespace
