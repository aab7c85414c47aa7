// Comparisons, baselines and budgets over real builds of a small git
// workspace: the files `baseline` writes, the exit statuses CI tests, and
// the budget check that may turn a successful build into a failing one.

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cargo_fixture.hpp"
#include "git_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "platform/machine.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// The one-library workspace each test here writes: a manifest from lib_manifest("tiny") and a
// source file whose function returns 1, small enough that a build finishes quickly.
Files tiny_crate() { return {{"Cargo.toml", lib_manifest("tiny")}, {"src/lib.rs", "pub fn one() -> u32 { 1 }\n"}}; }

// The whole file is read as text. A file that cannot be opened gives an empty string rather than
// an exception, so a later json::parse of it fails instead.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The directory is created first because an ofstream does not create missing directories. The
// stream truncates, so each call replaces the whole policy and no earlier budget survives into the
// next evaluation. The path is the default one the command reads, as the error messages later in
// this file show.
void write_policy(const fs::path& ws, const std::string& text) {
  fs::create_directories(ws / ".zelko");
  std::ofstream(ws / ".zelko/budgets.toml") << text;
}

// Returns the first entry of comparability.differences whose "what" matches, or JSON null when
// none does. Callers either check is_object() or compare the result with null. at() throws if
// either enclosing member is absent, which fails the test.
json::value difference(const json::value& comparison, std::string_view what) {
  for (const auto& d : comparison.at("comparability").at("differences").as_array())
    if (d.at("what").as_string() == what) return d;
  return nullptr;
}

// One workspace is carried through every step, and each step relies on the state left by the
// previous ones: the first build becomes baseline main, and entries pushed onto h.env stay in
// force until popped.
TEST(Budgets, BaselinesEvaluationsAndTheCheckAfterABuild) {
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Home& h = *home;
  write_files(h.ws, tiny_crate());
  // The hash of the first commit, which the baseline's environment.source_revision and, later, the
  // comparison must report.
  std::string first = commit_all(h.ws);
  ASSERT_EQ(h.zelko({"build"}).code, 0);

  // The run promoted: members in the record's order, label replaced, the
  // mark last, and no path of this machine in a file meant to be committed.
  auto set = h.zelko({"baseline", "set", "main"});
  ASSERT_EQ(set.code, 0) << set.err;
  fs::path main_file = h.ws / ".zelko/baselines/main.json";
  // The run id is taken back from the file's baseline.from member, so the expected message can be
  // built without knowing the id in advance.
  EXPECT_EQ(set.out, "OK   Baseline `main` set from run " +
                         std::string(json::parse(read_text(main_file)).at("baseline").at("from").as_string()) + " -> " +
                         main_file.string() +
                         "\n     Commit this file so CI evaluates budgets against the same numbers.\n");
  // boost::json objects keep members in the order they were parsed, so this list reflects the
  // order written in the file.
  auto stored = json::parse(read_text(main_file)).as_object();
  std::vector<std::string> members;
  for (const auto& member : stored) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"schema_version", "kind", "id", "label", "created_at", "scenario",
                                               "environment", "metrics", "samples", "succeeded", "baseline"}));
  EXPECT_EQ(stored.at("label"), "baseline main");
  EXPECT_EQ(stored.at("environment").at("source_revision"), json::value(first));
  // Neither the workspace path nor the home path may appear anywhere in the stored text.
  EXPECT_EQ(read_text(main_file).find(h.ws.string()), std::string::npos);
  EXPECT_EQ(read_text(main_file).find(h.home.path().string()), std::string::npos);

  auto show = h.zelko({"baseline", "show", "main"});
  EXPECT_EQ(show.code, 0);
  // show prints the stored file byte for byte.
  EXPECT_EQ(show.out, read_text(main_file));
  // A damaged file stops the list at its name, after the lines before it.
  std::ofstream(h.ws / ".zelko/baselines/zz.json") << "{ damaged";
  // The name zz sorts after main, so main's line is printed to standard output before the list
  // fails with exit 2.
  auto list = h.zelko({"baseline", "list"});
  EXPECT_EQ(list.code, 2);
  // The name is padded to a fixed column and followed by the scenario and the wall metric.
  EXPECT_TRUE(list.out.starts_with("main                 adhoc:build  wall ")) << list.out;
  // The line for main ends with the promotion time taken from the stored baseline.
  EXPECT_NE(list.out.find("(" + std::string(stored.at("baseline").at("promoted_at").as_string()) + ")\n"),
            std::string::npos);
  EXPECT_NE(list.err.find("baseline `zz` not found or unreadable"), std::string::npos) << list.err;
  fs::remove(h.ws / ".zelko/baselines/zz.json");

  // A baseline measured elsewhere (another compiler) for the incomparable case.
  auto elsewhere = stored;
  // A copy of the stored baseline in which only rustc_version differs. It is used by the case that
  // expects the "compiler version" difference and exit 4.
  elsewhere["environment"].as_object()["rustc_version"] = "rustc 0.0.0";
  std::ofstream(h.ws / ".zelko/baselines/elsewhere.json") << util::json_pretty(elsewhere);

  // One evaluation per entry: the policy text, extra arguments added after `ci evaluate --format
  // json`, the expected exit status and a substring expected in the output.
  struct Evaluation {
    const char* policy;
    std::vector<std::string> args;
    int code;
    const char* says;  // in the JSON result (exits 0, 3, 4) or the FAIL line (2)
  };
  // Exits traced by the table: a loose budget passes with 0. Without a [policy] section a failing
  // budget reports warn and still exits 0. Blocking mode turns the same failure into 3.
  // incomparable = "fail" against the other compiler gives 4. A missing baseline is an error (2)
  // when a percent budget needs it, but with only max-value it yields "baseline": null and exit 0.
  // A budget with no limit is rejected as "budget #1".
  const Evaluation evaluations[] = {
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = \"1h\"\nmax-increase-percent = 100000\n",
       {},
       0,
       R"("result": "pass")"},
      // A failure under mode warn is no failure of the command.
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 0\n", {}, 0, R"("result": "warn")"},
      {"[policy]\nmode = \"blocking\"\n[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 0\n",
       {},
       3,
       R"("result": "fail")"},
      {"[policy]\nincomparable = \"fail\"\n[[budget]]\nmetric = \"wall_time_ns\"\nmax-increase-percent = 5\n",
       {"--baseline", "elsewhere"},
       4,
       "baseline and candidate differ in compiler version"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-increase-percent = 5\n",
       {"--baseline", "absent"},
       2,
       "baseline `absent` not found or unreadable"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 0\n", {"--baseline", "absent"}, 0, R"("baseline": null)"},
      {"[[budget]]\nmetric = \"wall_time_ns\"\n", {}, 2, "budget #1 in "},
  };
  // Every iteration judges the same latest run; only the policy and the arguments change.
  for (const auto& e : evaluations) {
    write_policy(h.ws, e.policy);
    std::vector<std::string> args = {"ci", "evaluate", "--format", "json"};
    args.insert(args.end(), e.args.begin(), e.args.end());
    auto result = h.zelko(args);
    EXPECT_EQ(result.code, e.code) << e.policy << result.err;
    // Exit 2 is checked on standard error, all other exits on standard output.
    EXPECT_NE((e.code == 2 ? result.err : result.out).find(e.says), std::string::npos)
        << e.policy << result.out << result.err;
  }

  // The text form is printed however the evaluation ends.
  write_policy(h.ws, "[policy]\nmode = \"blocking\"\n[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 0\n");
  // Without --format the text form is printed, and the blocking failure still exits 3.
  auto text = h.zelko({"ci", "evaluate"});
  EXPECT_EQ(text.code, 3);
  EXPECT_TRUE(text.out.starts_with("Budget result: FAIL")) << text.out;

  // The check after a build: a failing blocking budget turns Cargo's 0 into
  // 3, a missing policy into 2; the build itself still happened.
  h.env.emplace_back("ZELKO_CI_ENFORCE_ON_BUILD", "true");
  // A maximum of -1 units compiled fails for any build, since the count cannot be negative.
  write_policy(h.ws, "[policy]\nmode = \"blocking\"\n[[budget]]\nmetric = \"units_compiled\"\nmax-value = -1\n");
  fs::path report_file = h.work / "report.json";
  // ZELKO_REPORT is pushed last, so the pop_back below removes only it and leaves enforcement on
  // for the next builds.
  h.env.emplace_back("ZELKO_REPORT", report_file.string());
  auto failing = h.zelko({"build"});
  h.env.pop_back();
  // Cargo succeeded, yet the exit status is 3 because the budget fails.
  EXPECT_EQ(failing.code, 3) << failing.err;
  EXPECT_NE(failing.err.find("FAIL budget: units_compiled"), std::string::npos) << failing.err;
  // The report file carries the budget record and its result beside Cargo's.
  auto report = json::parse(read_text(report_file));
  EXPECT_EQ(report.at("budget").at("result"), "fail");
  EXPECT_EQ(report.at("budget").at("evaluations").at(0).at("metric"), "units_compiled");
  EXPECT_EQ(report.at("run").at("result").at("policy"), "fail");
  fs::remove(h.ws / ".zelko/budgets.toml");
  auto unevaluable = h.zelko({"build"});
  EXPECT_EQ(unevaluable.code, 2);
  EXPECT_NE(unevaluable.err.find("FAIL ci.enforce-on-build is set but budgets cannot be evaluated: cannot read "
                                 "budget policy " +
                                 (h.ws / ".zelko/budgets.toml").string()),
            std::string::npos)
      << unevaluable.err;
  // Cargo's "Finished" line on standard error shows the build ran before the policy was found
  // missing.
  EXPECT_NE(unevaluable.err.find("Finished"), std::string::npos);
  // A run that cannot be analysed cannot be judged either: no silent pass.
  write_policy(h.ws, "[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = \"1h\"\n");
  // Replacing the workspace's runs directory with a regular file makes analysis of the new run
  // fail. The 1h budget would pass, so only the failed analysis can produce exit 2.
  fs::path runs = h.home / "workspaces" / store::workspace_id(h.ws) / "runs";
  fs::rename(runs, runs.string() + ".away");
  std::ofstream(runs) << "not a directory";
  auto unanalysed = h.zelko({"build"});
  // The real directory is restored before the checks, because the later comparisons need the
  // stored runs.
  fs::remove(runs);
  fs::rename(runs.string() + ".away", runs);
  EXPECT_EQ(unanalysed.code, 2);
  EXPECT_NE(unanalysed.err.find("FAIL ci.enforce-on-build is set but budgets cannot be evaluated: analysis failed: "),
            std::string::npos)
      << unanalysed.err;

  // A commit between two runs: the source revision differs, and only notably.
  std::ofstream(h.ws / "src/lib.rs") << "pub fn one() -> u32 { 2 - 1 }\n";
  // -a commits the modified tracked file, giving the second revision.
  git(h.ws, {"commit", "-qam", "second"});
  std::string second = git(h.ws, {"rev-parse", "HEAD"});
  // Removes the enforcement variable pushed earlier, so this build is not judged.
  h.env.pop_back();
  ASSERT_EQ(h.zelko({"build"}).code, 0);
  // Compares the promoted baseline with the build just made from the second commit.
  auto compared = h.zelko({"compare", "baseline:main", "latest", "--format", "json"});
  ASSERT_EQ(compared.code, 0) << compared.err;
  auto comparison = json::parse(compared.out);
  auto revision = difference(comparison, "source revision");
  ASSERT_TRUE(revision.is_object()) << compared.out;
  EXPECT_EQ(revision.at("baseline"), json::value(first));
  EXPECT_EQ(revision.at("candidate"), json::value(second));
  // A changed revision is reported as notable, and the next check shows it does not make the runs
  // incomparable.
  EXPECT_EQ(revision.at("severity"), "notable");
  EXPECT_NE(comparison.at("comparability").at("state"), "incomparable") << compared.out;
  EXPECT_EQ(comparison.at("baseline").at("label"), "baseline main");
  auto compared_text = h.zelko({"compare", "baseline:main", "latest"});
  EXPECT_EQ(compared_text.code, 0);
  EXPECT_TRUE(compared_text.out.starts_with("Comparison: baseline main")) << compared_text.out;

  // A failed Cargo keeps its own status, budgets or not, and a failed run is
  // never promoted.
  h.env.emplace_back("ZELKO_CI_ENFORCE_ON_BUILD", "true");
  write_policy(h.ws, "[policy]\nmode = \"blocking\"\n[[budget]]\nmetric = \"wall_time_ns\"\nmax-value = 0\n");
  // Returning a string literal where u32 is declared is a compile error, so Cargo fails.
  std::ofstream(h.ws / "src/lib.rs") << "pub fn one() -> u32 { \"one\" }\n";
  auto broken = h.zelko({"build"});
  // Cargo's own status 101 is passed through, and the next check confirms no budget message
  // appears although enforcement is on.
  EXPECT_EQ(broken.code, 101);
  EXPECT_EQ(broken.err.find("budget"), std::string::npos) << broken.err;
  // Without --run the latest run is promoted, which here is the failed build.
  auto refused = h.zelko({"baseline", "set", "broken"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("refusing to promote a failed run to a baseline"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(h.ws / ".zelko/baselines/broken.json"));
}

TEST(Budgets, ACompilerOfAnotherChannelMakesRunsIncomparable) {
  auto nightly = rustup_channel("nightly");
  if (!nightly) GTEST_SKIP() << "no rustup nightly toolchain on this machine";
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Home& h = *home;
  // Links the nightly toolchain under the name nsys; `+nsys` below selects it for one build.
  ASSERT_EQ(h.zelko({"toolchain", "link", "nsys", nightly->string()}).code, 0);
  write_files(h.ws, tiny_crate());
  commit_all(h.ws);
  ASSERT_EQ(h.zelko({"build"}).code, 0);
  ASSERT_EQ(h.zelko({"+nsys", "build"}).code, 0);
  // latest~1 is the stable build and latest the nightly one.
  auto compared = h.zelko({"compare", "latest~1", "latest", "--format", "json"});
  ASSERT_EQ(compared.code, 0) << compared.err;
  auto comparison = json::parse(compared.out);
  EXPECT_EQ(comparison.at("comparability").at("state"), "incomparable");
  auto compiler = difference(comparison, "compiler version");
  ASSERT_TRUE(compiler.is_object()) << compared.out;
  // A compiler difference is blocking, which is why the state is incomparable rather than merely
  // notable.
  EXPECT_EQ(compiler.at("severity"), "blocking");
  EXPECT_NE(compiler.at("candidate").as_string().find("nightly"), std::string::npos);
}

// The first processor this process may run on, from the kernel's list of them
// ("0-3,6"); nothing when the list cannot be read.
std::optional<std::string> first_allowed_cpu() {
  // Linux only. Without /proc the function returns nothing and the test using it skips.
  auto status = platform::read_file("/proc/self/status");
  if (!status) return std::nullopt;
  std::size_t at = status->find("Cpus_allowed_list:");
  if (at == std::string::npos) return std::nullopt;
  // Skips to the first digit after the label and takes the run of digits. For
  // "Cpus_allowed_list:\t0-3,6" the result is "0".
  at = status->find_first_of("0123456789", at);
  if (at == std::string::npos) return std::nullopt;
  return status->substr(at, status->find_first_not_of("0123456789", at) - at);
}

// Two builds pinned alike ran on one kind of machine, whichever processors
// the processes that analyse them may use.
TEST(Budgets, PinnedBuildsAnalysedUnpinnedStayComparable) {
  auto cpus = platform::available_processors();
  auto cpu = first_allowed_cpu();
  // With a single processor, pinning would not differ from running unpinned, so the test would
  // prove nothing.
  if (!cpus || *cpus < 2 || !cpu) GTEST_SKIP() << "the tests may run on one processor only";
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Home& h = *home;
  write_files(h.ws, tiny_crate());
  commit_all(h.ws);
  // Runs zelko under `taskset -c <cpu>` in the workspace. The affinity is inherited by Cargo and
  // the compilers it starts, so the build sees one processor.
  auto pinned = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", *cpu, zelko_exe().string()});
    return run(h.command("taskset", std::move(args), h.ws));
  };
  ASSERT_EQ(pinned({"build"}).code, 0);
  // The report runs unpinned, yet it must record the one processor the pinned build had, not the
  // count of the analysing process.
  auto first = h.zelko({"report", "--format", "json"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(json::parse(first.out).at_pointer("/environment/machine/logical_cpus"), json::value(1u)) << first.out;

  ASSERT_EQ(pinned({"build"}).code, 0);
  // Both compared runs were built pinned to the same processor, so no hardware class difference
  // may appear.
  auto compared = pinned({"compare", "latest~1", "latest", "--format", "json"});
  ASSERT_EQ(compared.code, 0) << compared.err;
  auto comparison = json::parse(compared.out);
  EXPECT_EQ(difference(comparison, "hardware class"), json::value(nullptr)) << compared.out;
  EXPECT_NE(comparison.at("comparability").at("state"), "incomparable") << compared.out;
}

TEST(Budgets, CommandLinesRefusedBeforeAnythingIsWritten) {
  auto home = linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  Home& h = *home;
  write_files(h.ws, tiny_crate());
  fs::path outside = h.work / "outside";
  fs::create_directories(outside);
  // in_workspace false runs the command from a directory with no Cargo.toml above it. The expected
  // text is looked for on standard error, or on standard output when the exit is 0.
  struct Case {
    std::vector<std::string> args;
    bool in_workspace;
    int code;
    std::string says;  // on standard error, or standard output for exit 0
  };
  const std::string hint = "(baselines are referenced as `baseline:NAME`, benchmarks as `benchmark:ID`)";
  // The prefix Baseline: is not recognised and gets the hint. A path-like benchmark id is reported
  // as not found. `baseline list --run latest` is the only case expected to succeed.
  const Case cases[] = {
      {{"compare", "latest"}, true, 2, "usage: zelko compare <BASE> <CANDIDATE>"},
      {{"compare", "latest~1", "latest", "extra"}, true, 2, "unexpected argument \"extra\"; see `zelko help`"},
      {{"compare", "a", "b", "--format", "html"}, true, 2, "--format must be one of"},
      {{"compare", "baseline:main", "latest"}, true, 2, "baseline `main` not found or unreadable at "},
      {{"compare", "baseline:main", "latest"}, false, 2, "baselines need a Cargo workspace"},
      {{"compare", "Baseline:main", "latest"}, true, 2, hint},
      {{"compare", "benchmark:XYZ", "latest"}, true, 2, "benchmark `XYZ` not found"},
      {{"compare", "benchmark:../../x", "latest"}, true, 2, "benchmark `../../x` not found"},
      {{"baseline"}, true, 2, "usage: zelko baseline set NAME | list | show NAME"},
      {{"baseline", "remove", "x"}, true, 2, "usage: zelko baseline set NAME | list | show NAME"},
      {{"baseline", "list", "--format", "json"}, true, 2, "unexpected argument \"--format\""},
      {{"baseline", "set", "main", "--run", "latest", "--benchmark", "b1"},
       false,
       2,
       "--run and --benchmark are mutually exclusive"},
      {{"baseline", "list"},
       false,
       2,
       "this command needs a Cargo workspace; no Cargo.toml was found in this directory or its parents"},
      {{"baseline", "set"}, true, 2, "usage: zelko baseline set NAME [--run REF | --benchmark ID]"},
      {{"baseline", "show"}, true, 2, "usage: zelko baseline show NAME"},
      {{"baseline", "set", "a b"}, true, 2, "invalid baseline name \"a b\": use letters, digits, `-`, `_` and `.`"},
      {{"baseline", "set", "../x"}, true, 2, "invalid baseline name \"../x\""},
      {{"baseline", "show", "main"}, true, 2, "baseline `main` not found or unreadable"},
      {{"baseline", "list", "--run", "latest"},
       true,
       0,
       "No baselines in " + (h.ws / ".zelko/baselines").string() + "."},
      {{"ci"}, true, 2, "usage: zelko ci evaluate [--run REF | --benchmark ID] [--baseline NAME] [--budgets FILE]"},
      {{"ci", "run"}, true, 2, "usage: zelko ci evaluate"},
      {{"ci", "evaluate", "now"}, true, 2, "unexpected argument \"now\""},
      {{"ci", "evaluate", "--run", "a", "--benchmark", "b"}, false, 2, "--run and --benchmark are mutually exclusive"},
      {{"ci", "evaluate"}, false, 2, "this command needs a Cargo workspace"},
      {{"ci", "evaluate"}, true, 2, "cannot read budget policy " + (h.ws / ".zelko/budgets.toml").string() + ": "},
      {{"ci", "evaluate", "--budgets", "nothing.toml"}, true, 2, "cannot read " + (h.ws / "nothing.toml").string()},
  };
  for (const auto& c : cases) {
    // The second argument is the working directory of the command.
    auto result = h.zelko(c.args, c.in_workspace ? h.ws : outside);
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    EXPECT_EQ(result.code, c.code) << shown << result.err;
    EXPECT_NE((c.code == 0 ? result.out : result.err).find(c.says), std::string::npos) << shown << result.err;
  }
  // No case may leave a .zelko directory behind, not even the commands that only read baselines or
  // policies.
  EXPECT_FALSE(fs::exists(h.ws / ".zelko"));
  EXPECT_FALSE(fs::exists(outside / ".zelko"));
}

}  // namespace
