// Run analysis of real recorded builds through `zelko analyze` and `zelko
// report`: sessions analysed oldest first, the report's units, edges and
// metrics, a second call that changes nothing, concurrent analysers, and the
// notes that real sessions of each kind leave.

#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "analysis_workspace.hpp"
#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// A proc-macro, a library whose build script writes into OUT_DIR, and a
// binary with a test target; the binary starts `cargo build` of
// $NESTED_MANIFEST when it is set.
Files analysed_workspace() {
  // The shared three members plus this workspace's own core, app main and test; core_deps and
  // app_deps stay empty, so no registry crates or vendored sources are needed.
  return three_member_workspace({
      {"core/src/lib.rs", "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\npub fn base() -> u32 { gen() }\n"},
      {"app/src/main.rs",
       "fn main() {\n    println!(\"{}\", macros::answer!() + core::base());\n"
       "    if let Ok(manifest) = std::env::var(\"NESTED_MANIFEST\") {\n"
       "        let s = std::process::Command::new(\"cargo\").args([\"build\", \"--manifest-path\", &manifest])"
       ".status().unwrap();\n        assert!(s.success());\n    }\n}\n"},
      {"app/tests/it.rs", "#[test]\nfn answers() {}\n"},
  });
}

// Returns null when no stable toolchain is linked, which callers turn into a skip; the workspace
// is written before the first zelko command runs.
std::unique_ptr<Home> analysis_home() {
  auto h = linked_sys_home();
  if (!h) return nullptr;
  write_files(h->ws, analysed_workspace());
  EXPECT_EQ(h->zelko({"upstream", "--version"}).code, 0);  // makes the tool shims
  return h;
}

// `zelko <args>` on a pseudo-terminal, so that the session renders and keeps
// Cargo's JSON messages.
RunResult on_terminal(const Home& h, const std::vector<std::string>& args, const fs::path& cwd) {
  // `script` runs the line under a pseudo-terminal and sends its transcript to /dev/null. Each
  // argument is put in single quotes for the shell that script starts, and `exec` lets zelko's
  // exit status come back through `-e`.
  std::string line = "exec env COLUMNS=80 '" + zelko_exe().string() + "'";
  for (const auto& arg : args) line += " '" + arg + "'";
  return run(h.command("script", {"-qec", line, "/dev/null"}, cwd));
}

// The store location is the same as the one analysis_test reads: `workspaces/<id>` under the home.
fs::path store_of(const Home& h, const fs::path& ws) { return h.home / "workspaces" / store::workspace_id(ws); }

// Returns the stems of the `.json` files in dir, sorted. A missing directory gives an empty list,
// and an error during the walk keeps what was read so far.
std::vector<std::string> ids_in(const fs::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") ids.push_back(it->path().stem().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A parse failure is recorded with the text and gives a null value.
json::value parsed(const std::string& text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

// A session's analysed report is stored under `runs` with the session's own id as its name.
json::value report_of(const fs::path& store, const std::string& id) {
  auto report = util::read_json_file(store / "runs" / (id + ".json"));
  EXPECT_TRUE(report) << id;
  return report ? *report : json::value();
}

// Holds the inode and the content together. Equal states mean the file kept its bytes and was not
// replaced, since a write through rename gives a new inode.
struct FileState {
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

// A failed stat leaves inode 0 and a failed read gives empty bytes, so a missing file compares
// equal only to another missing file.
FileState file_state(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, platform::read_file(path).value_or("")};
}

// Notes sit in the report's `unavailable` object, keyed by what they explain; an absent object or
// key gives the empty string.
std::string note(const json::value& report, const char* key) {
  const auto* notes = util::json_member(report, "unavailable");
  return notes ? util::json_str_field(*notes, key) : "";
}

// Gives the reasons the critical-path model is partial, in the report's order.
std::vector<std::string> partial_reasons(const json::value& report) {
  std::vector<std::string> out;
  for (const auto& reason : report.at("critical_path_model").at("partial_reasons").as_array())
    out.emplace_back(reason.as_string());
  return out;
}

// Both builds run on a terminal, and the second follows a change to core, so two sessions wait
// when analyze is first called.
TEST(Analyze, TwoBuildsAreAnalysedOldestFirstAndASecondCallChangesNothing) {
  auto h = analysis_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ASSERT_EQ(on_terminal(*h, {"build"}, h->ws).code, 0);
  write_files(h->ws, {{"core/src/lib.rs",
                       "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\n"
                       "pub fn base() -> u32 { gen() + 0 }\n"}});
  ASSERT_EQ(on_terminal(*h, {"build"}, h->ws).code, 0);
  fs::path store = store_of(*h, h->ws);
  auto sessions = ids_in(store / "sessions");
  ASSERT_EQ(sessions.size(), 2u);
  // Builds only record sessions; no report exists until analyze runs.
  EXPECT_TRUE(ids_in(store / "runs").empty());

  auto first = h->zelko({"analyze", "timing", "--format", "json"});
  ASSERT_EQ(first.code, 0) << first.err;
  // After one call, every session has its report under the same id.
  ASSERT_EQ(ids_in(store / "runs"), sessions);
  auto older = report_of(store, sessions[0]);
  auto newer = report_of(store, sessions[1]);
  // Reports are written oldest first, so the older report's modification time is no later than the
  // newer one's.
  EXPECT_LE(util::modified_ns(store / "runs" / (sessions[0] + ".json")),
            util::modified_ns(store / "runs" / (sessions[1] + ".json")));
  // The older session was analysed after a newer one was recorded, so its workspace facts cannot
  // be read from the working tree, and a note says so.
  EXPECT_EQ(note(older, "workspace"),
            "a later run was recorded before this one was analysed; the working tree no longer reflects it");

  std::set<std::string> kinds, confidences;
  for (const auto& unit : older.at("units").as_array()) {
    kinds.insert(std::string(unit.at("kind").as_string()));
    EXPECT_FALSE(unit.at("role").as_string().empty()) << unit;
  }
  for (const auto& edge : older.at("edges").as_array())
    confidences.insert(std::string(edge.at("confidence").as_string()));
  for (const char* kind : {"lib", "proc-macro", "build-script", "build-script-run", "bin"})
    EXPECT_TRUE(kinds.contains(kind)) << kind;
  EXPECT_TRUE(confidences.contains("observed"));
  EXPECT_TRUE(confidences.contains("inferred"));
  for (const auto& report : {older, newer}) {
    const auto& metrics = report.at("metrics");
    EXPECT_LE(metrics.at("critical_path_ns").to_number<std::uint64_t>(),
              metrics.at("wall_time_ns").to_number<std::uint64_t>());
    // The number of concurrent compilers is bounded by the machine's hardware threads.
    EXPECT_LE(metrics.at("max_concurrent_compilers").to_number<std::uint64_t>(), std::thread::hardware_concurrency());
    // The compiler's resource usage comes from the wrapper's wait.
    EXPECT_GT(metrics.at("cpu_time_ns").to_number<std::uint64_t>(), 0u);
    EXPECT_GT(metrics.at("peak_rss_bytes").to_number<std::uint64_t>(), 0u);
  }
  // Where the builds ran: Cargo's view of the workspace for the newest, the
  // toolchain and machine for both.
  EXPECT_EQ(newer.at("workspace").at("members"), 3) << newer.at("workspace");
  EXPECT_TRUE(newer.at("workspace").at("target_directory").is_string());
  // The older report has no member count, because Cargo's view of the workspace is given only to
  // the newest session.
  EXPECT_TRUE(older.at("workspace").at("members").is_null());
  for (const auto& report : {older, newer}) {
    EXPECT_TRUE(report.at("toolchain").at("rustc_release").is_string()) << report.at("toolchain");
    EXPECT_EQ(report.at("environment").at("machine").at("os"), "linux");
  }
  // Cargo found the proc-macro and the build script fresh the second time.
  EXPECT_GE(newer.at("metrics").at("units_fresh").to_number<std::uint64_t>(), 1u);
  // The first build compiled everything, so none of its units was fresh.
  EXPECT_EQ(older.at("metrics").at("units_fresh"), 0);

  // The index state is captured before the second call, which must print the same output and leave
  // the index's inode and bytes unchanged.
  const FileState index = file_state(store / "index/units.json");
  auto second = h->zelko({"analyze", "timing", "--format", "json"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(file_state(store / "index/units.json"), index);
  // The latest build run's timing, its paths shown as placeholders.
  auto timing = parsed(first.out);
  // The timing section lists the newest report's units in the same order, and the real workspace
  // path appears nowhere in its output.
  ASSERT_EQ(timing.at("units").as_array().size(), newer.at("units").as_array().size());
  for (std::size_t i = 0; i < newer.at("units").as_array().size(); ++i)
    EXPECT_EQ(timing.at("units").at(i).at("id"), newer.at("units").at(i).at("id"));
  EXPECT_EQ(first.out.find(h->ws.string()), std::string::npos);

  // `report`: the whole run, on standard output or into a file.
  auto whole = h->zelko({"report", "--format", "json"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(parsed(whole.out).at("run").at("id"), json::value(sessions[1]));
  // `--run` gets only the id from its twenty-first character on, and the written report is still
  // the older session's. With `-o`, the report goes to the file and standard output stays empty.
  auto written = h->zelko({"report", "--run", sessions[0].substr(20), "--format", "json", "-o", "out/r.json"});
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_TRUE(written.out.empty());
  EXPECT_NE(written.err.find("Wrote out/r.json"), std::string::npos) << written.err;
  EXPECT_EQ(parsed(platform::read_file(h->ws / "out/r.json").value_or("")).at("run").at("id"),
            json::value(sessions[0]));
  auto text = h->zelko({"report"});
  // The text form starts with the newest run's id.
  EXPECT_TRUE(text.out.starts_with("Run " + sessions[1] + "  (")) << text.out;

  // The section query and the command's messages.
  auto none = h->zelko({"analyze", "timing", "--filter", "source=none-such"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "Timing\n  None of the " + std::to_string(newer.at("units").as_array().size()) +
                          " records matches source=none-such.\n");
  auto none_json = h->zelko({"analyze", "timing", "--filter", "source=none-such", "--format", "json"});
  EXPECT_TRUE(parsed(none_json.out).at("units").as_array().empty());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each misuse exits with status 2, prints its message on standard error and leaves standard
  // output empty. The `--sort nope` message is matched only up to its list of fields.
  const Case cases[] = {
      {{"analyze", "summary"},
       "unknown analysis section `summary` (available: timing, rebuilds, duplication, scripts, proc-macros, codegen, "
       "cache, storage, recommendations, worktrees)"},
      {{"analyze", "--limit", "5"},
       "--filter, --sort and --limit apply to the records of one section: `zelko analyze <section> ...`"},
      {{"analyze", "worktrees", "--sort", "x"},
       "--filter, --sort and --limit apply to the records of one section: `zelko analyze <section> ...`"},
      {{"analyze", "codegen", "--limit", "3"}, "`zelko analyze codegen` has no list of records to filter"},
      {{"analyze", "timing", "--sort", "nope"}, "the records of `timing` have no field `nope`; they have: "},
      {{"analyze", "timing", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    auto r = h->zelko(c.args);
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }

  // Five builds wait for their analysis; eight analysers at once analyse each
  // one once and print the same report.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h->zelko({"build"}).code, 0);
  auto waiting = ids_in(store / "sessions");
  // Two earlier sessions plus five new ones give seven, and five of them have no report yet.
  ASSERT_EQ(waiting.size(), 7u);
  std::vector<platform::Child> children;
  // All eight processes start before any is waited on, so their analyses overlap; their output is
  // piped so that what each printed can be compared.
  for (int i = 0; i < 8; ++i) {
    auto command = h->command(zelko_exe(), {"analyze", "timing", "--format", "json"}, h->ws);
    command.out.kind = platform::Stdio::Pipe;
    command.err.kind = platform::Stdio::Pipe;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  std::vector<std::string> outputs;
  for (auto& child : children) {
    auto output = platform::wait_with_output(child);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status.code, 0) << output->err;
    outputs.push_back(output->out);
  }
  // All processes print the same report, and each waiting session ends with exactly one report.
  // The merged unit index also holds no stem twice under any member.
  for (const auto& output : outputs) EXPECT_EQ(output, outputs.front());
  EXPECT_EQ(ids_in(store / "runs"), waiting);
  auto merged = parsed(platform::read_file(store / "index/units.json").value_or(""));
  for (const auto& member : merged.at("units").as_object()) {
    std::set<std::string> stems;
    for (const auto& entry : member.value().as_array())
      EXPECT_TRUE(stems.insert(std::string(entry.at("stem").as_string())).second) << member.key();
  }
  // The printed metrics are those of the newest session's stored report.
  EXPECT_EQ(parsed(outputs.front()).at("metrics"), report_of(store, waiting.back()).at("metrics"));
}

// Units the artifact cache restored are counted once: the report's metric is
// the cache's own count.
TEST(Analyze, RestoredUnitsAreTheCachesRestores) {
  auto h = analysis_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ASSERT_EQ(on_terminal(*h, {"build"}, h->ws).code, 0);
  // After `clean`, the second build's units are expected to come back from the artifact cache.
  ASSERT_EQ(h->zelko({"clean"}, h->ws).code, 0);
  ASSERT_EQ(on_terminal(*h, {"build"}, h->ws).code, 0);
  auto shown = h->zelko({"report", "--format", "json"}, h->ws);
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto report = parsed(shown.out);
  const auto& restored = report.at("metrics").at("units_restored");
  // The metric must equal the cache's own restore count and be above zero.
  EXPECT_EQ(restored, report.at("cache").at("artifacts").at("restored")) << report.at("cache");
  EXPECT_GT(restored.to_number<std::uint64_t>(), 0u) << report.at("cache");
}

// Crates named like secrets (an aws- crate, one that holds "token") are
// units of the graph like any other: the compiler's --extern arguments keep
// their names and paths in the stored events, so each dependency has its
// edge and no unit stands for a redacted name.
TEST(Analyze, DependenciesNamedLikeSecretsKeepTheirPlaceInTheGraph) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  // The three path dependencies are written into app's manifest in set order, each a crate with
  // one function returning 1.
  const std::set<std::string> deps = {"aws-config", "jsonwebtoken", "plainlib"};
  Files files = {
      {"Cargo.toml",
       "[workspace]\nmembers = [\"app\", \"aws-config\", \"jsonwebtoken\", \"plainlib\"]\nresolver = \"2\"\n"},
      {"app/src/main.rs", "fn main() { println!(\"{}\", aws_config::f() + jsonwebtoken::f() + plainlib::f()); }\n"}};
  std::string app_deps;
  for (const auto& dep : deps) {
    app_deps += dep + " = { path = \"../" + dep + "\" }\n";
    files[dep + "/Cargo.toml"] = lib_manifest(dep);
    files[dep + "/src/lib.rs"] = "pub fn f() -> u32 { 1 }\n";
  }
  files["app/Cargo.toml"] = lib_manifest("app", app_deps);
  write_files(h->ws, files);
  ASSERT_EQ(h->zelko({"build"}).code, 0);

  // The app's compile event names its dependencies as the compiler got them.
  const fs::path store = store_of(*h, h->ws);
  const auto session = ids_in(store / "sessions");
  ASSERT_EQ(session.size(), 1u);
  std::set<std::string> externs;
  // Each event file of the single session is read; files without an `args` array are passed over.
  for (const auto& event : ids_in(store / "events" / session[0])) {
    const auto value = util::read_json_file(store / "events" / session[0] / (event + ".json"));
    const auto* args = value ? util::json_member(*value, "args") : nullptr;
    if (!args || !args->is_array()) continue;
    const auto& list = args->as_array();
    // Each `--extern` is followed by its `name=path`; stopping at the last-but-one entry keeps i +
    // 1 in range.
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
      if (list[i] == "--extern") externs.insert(std::string(list[i + 1].as_string()));
  }
  std::set<std::string> extern_names;
  for (const auto& arg : externs) {
    // The name is the text before `=`, which is the crate name with hyphens as underscores, hence
    // `aws_config`. The path must contain `/deps/lib`.
    extern_names.insert(arg.substr(0, arg.find('=')));
    EXPECT_NE(arg.find("/deps/lib"), std::string::npos) << arg;
  }
  EXPECT_EQ(extern_names, (std::set<std::string>{"aws_config", "jsonwebtoken", "plainlib"}));

  auto shown = h->zelko({"report", "--format", "json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const auto report = parsed(shown.out);
  std::map<std::string, std::string> package_of;
  for (const auto& unit : report.at("units").as_array()) {
    const std::string id(unit.at("id").as_string());
    // No unit id carries the redaction marker.
    EXPECT_EQ(id.find("<redacted>"), std::string::npos) << unit;
    package_of[id] = std::string(unit.at("package").as_string());
  }
  std::set<std::string> packages;
  for (const auto& [id, package] : package_of) packages.insert(package);
  // There are four units, one per package.
  EXPECT_EQ(package_of.size(), 4u);
  EXPECT_EQ(packages, (std::set<std::string>{"app", "aws-config", "jsonwebtoken", "plainlib"}));
  std::set<std::string> into_app;
  // Every edge ends at app, and the edges' sources are exactly the three dependencies.
  for (const auto& edge : report.at("edges").as_array()) {
    EXPECT_EQ(package_of[std::string(edge.at("to").as_string())], "app") << edge;
    into_app.insert(package_of[std::string(edge.at("from").as_string())]);
  }
  EXPECT_EQ(into_app, deps);
  EXPECT_EQ(report.at("metrics").at("units_observed"), 4);
  // The path runs through one dependency to the app.
  const auto& critical_path = report.at("critical_path").as_array();
  // The critical path has two entries: one of the dependencies, then app.
  ASSERT_EQ(critical_path.size(), 2u) << critical_path;
  EXPECT_EQ(package_of[std::string(critical_path[1].at("unit_id").as_string())], "app");
  EXPECT_TRUE(deps.contains(package_of[std::string(critical_path[0].at("unit_id").as_string())])) << critical_path;
}

TEST(Analyze, EachKindOfSessionLeavesItsNotes) {
  auto h = analysis_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  fs::path store = store_of(*h, h->ws);

  // Analysed as the build ends, its report written with {session} filled in
  // and its paths hidden; no JSON messages on a pipe.
  auto sync = h->command(zelko_exe(), {"build"}, h->ws);
  sync.set_env("ZELKO_MEASUREMENT_FINALIZE", "sync");
  sync.set_env("ZELKO_REPORT", "reports/{session}.json");
  ASSERT_EQ(run(sync).code, 0);
  auto id = ids_in(store / "sessions").back();
  auto stored = report_of(store, id);
  // The stored report keeps the real workspace root. The copy written through ZELKO_REPORT, with
  // {session} replaced by the id, shows `$WORKSPACE` instead.
  EXPECT_EQ(stored.at("workspace").at("root"), json::value(h->ws.string()));
  EXPECT_EQ(
      note(stored, "metrics.units_fresh"),
      "Cargo reports fresh units only in its JSON messages; rerun with --message-format=json on a pipe to capture "
      "them");
  auto sidecar = parsed(platform::read_file(h->ws / "reports" / (id + ".json")).value_or(""));
  EXPECT_EQ(sidecar.at("workspace").at("root"), "$WORKSPACE");

  // A report path from the workspace's own configuration stays inside it.
  write_files(h->ws, {{".zelko/config.toml", "[measurement]\nreport = \"../escaped-{session}.json\"\n"}});
  // The build itself still succeeds, while the report is refused with a message, and no `escaped-`
  // file appears in the work directory.
  auto escaped = h->zelko({"build"});
  EXPECT_EQ(escaped.code, 0);
  EXPECT_NE(escaped.err.find("outside the workspace"), std::string::npos) << escaped.err;
  for (const auto& entry : fs::directory_iterator(h->work.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("escaped-")) << entry.path();
  // The configuration is removed so that later builds in this test write no report.
  fs::remove_all(h->ws / ".zelko");

  // Gives the newest run's whole analysis as JSON for the workspace found from `where`.
  auto latest = [&](const fs::path& where) {
    auto r = h->zelko({"analyze", "--run", "latest", "--format", "json"}, where);
    EXPECT_EQ(r.code, 0) << r.err;
    return parsed(r.out);
  };

  // `cargo doc` leaves a note on the units it could not observe.
  ASSERT_EQ(h->zelko({"doc", "--no-deps"}).code, 0);
  EXPECT_EQ(note(latest(h->ws), "units.rustdoc"),
            "rustdoc is not run through RUSTC_WRAPPER; only the check units of `cargo doc` are observed");

  write_files(h->ws, {{"core/src/lib.rs", "pub fn base() -> u32 { not_here }\n"}});
  // 101 is Cargo's exit status for a failed build. The session is still recorded, and its model is
  // partial first of all because the command failed.
  EXPECT_EQ(h->zelko({"build"}).code, 101);
  EXPECT_EQ(partial_reasons(latest(h->ws)).front(), "the command ended in state `failed`");
  // The workspace is restored so that the following builds compile.
  write_files(h->ws, analysed_workspace());

  // The working directory went away after the build.
  fs::create_directories(h->ws / "sub");
  // The build runs from sub, which is deleted before the analysis, so the session's working
  // directory no longer exists.
  ASSERT_EQ(h->zelko({"build"}, h->ws / "sub").code, 0);
  fs::remove_all(h->ws / "sub");
  EXPECT_EQ(note(latest(h->ws), "workspace"), "the session's working directory no longer exists");

  // A Cargo that the built program starts records its compiler runs in the
  // outer session.
  fs::path inner = h->work / "inner";
  write_files(inner, {{"Cargo.toml", lib_manifest("inner")}, {"src/lib.rs", "pub fn f() {}\n"}});
  auto nested = h->command(zelko_exe(), {"run", "-q", "-p", "app"}, h->ws);
  // With NESTED_MANIFEST set, app's main runs `cargo build` of the inner crate. That Cargo's
  // compiler runs go to this outer session, so the inner workspace's own latest run has no rustc
  // events.
  nested.set_env("NESTED_MANIFEST", (inner / "Cargo.toml").string());
  ASSERT_EQ(run(nested).code, 0);
  auto inner_report = latest(inner);
  EXPECT_EQ(note(inner_report, "units"), "rustc invocations of this nested build are recorded in its parent session");
  EXPECT_EQ(partial_reasons(inner_report), std::vector<std::string>{"no rustc-level events were recorded"});

  // Outside any workspace.
  fs::path outside = h->work / "outside";
  fs::create_directories(outside);
  // A build outside any Cargo workspace fails but still leaves a session, whose report notes where
  // it ran.
  EXPECT_NE(h->zelko({"build"}, outside).code, 0);
  EXPECT_EQ(note(latest(outside), "workspace"), "the command did not run inside a Cargo workspace");
}

}  // namespace
