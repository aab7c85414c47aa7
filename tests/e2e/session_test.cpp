// Cargo commands through the front end as recorded sessions, with the
// machine's real toolchain on real workspaces: what a build leaves in the
// workspace store, what `runs`, `log`, `warnings` and `errors` read back,
// the second run of `test` and `run`, commands that bypass recording, nested
// sessions, concurrent builds and a front end killed in the middle.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "analysis_workspace.hpp"
#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;

// A workspace with a proc-macro, a library with a build script and one
// warning, and a binary with a test target. The binary exits with $APP_EXIT,
// runs `cargo build` in $NESTED_MANIFEST's workspace when that is set, and
// its test fails when $FAIL_TEST is set.
Files session_workspace() {
  return three_member_workspace({
      {"core/src/lib.rs",
       "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\nfn unused_helper() {}\n"
       "pub fn base() -> u32 { gen() }\n"},
      {"app/src/main.rs",
       "fn main() {\n    println!(\"{}\", macros::answer!() + core::base() - 1);\n"
       "    if let Ok(manifest) = std::env::var(\"NESTED_MANIFEST\") {\n"
       "        let s = std::process::Command::new(\"cargo\").args([\"build\", \"--manifest-path\", &manifest])"
       ".status().unwrap();\n        assert!(s.success());\n    }\n"
       "    std::process::exit(std::env::var(\"APP_EXIT\").map(|v| v.parse().unwrap()).unwrap_or(0));\n}\n"},
      {"app/tests/it.rs", "#[test]\nfn answers() { assert!(std::env::var(\"FAIL_TEST\").is_err()); }\n"},
  });
}

Files one_crate(const std::string& name) {
  return {{"Cargo.toml", lib_manifest(name)}, {"src/lib.rs", "pub fn f() -> u32 { 7 }\n"}};
}

std::vector<std::string> session_ids(const fs::path& store) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(store / "sessions", ec), end; !ec && it != end; it.increment(ec))
    ids.push_back(it->path().stem().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

fs::path store_of(const Home& h, const fs::path& ws) { return h.home / "workspaces" / store::workspace_id(ws); }

boost::json::object record_of(const fs::path& store, const std::string& id) {
  auto record = util::read_json_file(store / "sessions" / (id + ".json"));
  EXPECT_TRUE(record && record->is_object()) << id;
  return record && record->is_object() ? record->as_object() : boost::json::object{};
}

std::size_t active_markers(const Home& h) {
  std::error_code ec;
  if (!fs::is_directory(h.home / "active", ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(h.home / "active"), fs::directory_iterator()));
}

// A crate whose build script writes the file `started`, then waits while
// the file `hold` exists (a minute at most).
Files held_crate(const std::string& name) {
  Files files = one_crate(name);
  files["build.rs"] =
      "fn main() {\n    let dir = std::path::Path::new(env!(\"CARGO_MANIFEST_DIR\"));\n"
      "    std::fs::write(dir.join(\"started\"), \"\").unwrap();\n"
      "    for _ in 0..600 { if !dir.join(\"hold\").exists() { break; } "
      "std::thread::sleep(std::time::Duration::from_millis(100)); }\n"
      "    println!(\"cargo:rerun-if-changed=build.rs\");\n}\n";
  return files;
}

// `zelko build` in the workspace, started and left running, its streams on
// the null device.
util::IoResult<platform::Child> spawn_quiet_build(const Home& h) {
  auto command = h.command(zelko_exe(), {"build"}, h.ws);
  command.in.kind = platform::Stdio::Null;
  command.out.kind = platform::Stdio::Null;
  command.err.kind = platform::Stdio::Null;
  return platform::spawn(without_outside_zelko_env(command));
}

std::unique_ptr<Home> session_home() {
  auto h = linked_sys_home();
  if (!h) return nullptr;
  write_files(h->ws, session_workspace());
  EXPECT_EQ(h->zelko({"upstream", "--version"}).code, 0);  // makes the tool shims
  return h;
}

TEST(Session, BuildThroughTheCargoRoleIsRenderedRecordedAndReplayed) {
  auto h = session_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  auto built = on_terminal(*h, h->home / "bin/cargo", {"build"}, h->ws);
  ASSERT_EQ(built.code, 0) << built.out;
  EXPECT_NE(built.out.find("OK   Built: 4 compiled"), std::string::npos) << built.out;
  EXPECT_NE(built.out.find("1 warning"), std::string::npos) << built.out;

  fs::path store = store_of(*h, h->ws);
  auto ids = session_ids(store);
  ASSERT_EQ(ids.size(), 1u);
  auto record = record_of(store, ids[0]);
  std::vector<std::string> members;
  for (const auto& member : record) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"schema_version",
                                               "id",
                                               "parent_session_id",
                                               "state",
                                               "started_wall_ns",
                                               "started_at",
                                               "duration_ns",
                                               "command",
                                               "cwd",
                                               "workspace_root",
                                               "workspace_id",
                                               "upstream",
                                               "result",
                                               "instrumented",
                                               "events_in_parent",
                                               "events_dir",
                                               "cargo_messages_file",
                                               "wrappers",
                                               "policy",
                                               "env",
                                               "git_head",
                                               "scenario",
                                               "overhead",
                                               "notes",
                                               "machine"}));
  EXPECT_EQ(record["id"], boost::json::value(ids[0]));
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(
      util::json_compact(record["command"]),
      R"({"family":"build","name":"build","alias_of":null,"entry":"cargo-shim","argv_redacted":["cargo","build"],)"
      R"("toolchain_override":null,"manifest_path":null,"targets":[],"release":false,"json_messages":false})");
  EXPECT_EQ(record["workspace_root"], boost::json::value(h->ws.string()));
  EXPECT_EQ(record["upstream"].as_object()["toolchain"], "sys");
  EXPECT_EQ(util::json_compact(record["result"]), R"({"exit_code":0,"signal":null})");
  EXPECT_NE(util::json_compact(record["policy"]).find(R"("fast":{"mode":"fast","applied":[{"key":"profile.dev.debug")"),
            std::string::npos);
  fs::path events(std::string(record["events_dir"].as_string()));
  EXPECT_EQ(events, store / "events" / ids[0]);
  auto messages = util::read_json_file(events / "cargo-messages.json");
  ASSERT_TRUE(messages && messages->is_array());
  EXPECT_NE(util::json_compact(*messages).find(R"("reason":"compiler-artifact")"), std::string::npos);
  EXPECT_EQ(record["cargo_messages_file"], boost::json::value((events / "cargo-messages.json").string()));
  // One event per compiler run (probes aside), with what it wrote and read.
  EXPECT_EQ(record["instrumented"], true);
  std::size_t compiles = 0;
  for (const auto& entry : fs::directory_iterator(events)) {
    if (entry.path().extension() != ".json" || entry.path().filename() == "cargo-messages.json") continue;
    auto event = util::read_json_file(entry.path());
    ASSERT_TRUE(event && event->is_object()) << entry.path();
    if (event->as_object()["kind"] != "compile") continue;
    ++compiles;
    EXPECT_EQ(event->as_object()["session"], boost::json::value(ids[0]));
    EXPECT_FALSE(event->as_object()["outputs"].as_array().empty()) << entry.path();
    EXPECT_TRUE(event->as_object()["inputs"].is_object()) << entry.path();
  }
  EXPECT_EQ(compiles, 4u);  // macros, core's build script, core, app
  auto output = platform::read_file(events / "cargo-output.jsonl");
  ASSERT_TRUE(output);
  EXPECT_NE(output->find(R"({"s":"out","l":"{\"reason\":)"), std::string::npos);
  EXPECT_EQ(active_markers(*h), 0u);

  auto runs = h->zelko({"runs"});
  ASSERT_EQ(runs.code, 0) << runs.err;
  EXPECT_TRUE(
      runs.out.starts_with("RUN                         STARTED                   FAMILY       STATE      "
                           "     WALL  OBSERVED  COMMAND\n"))
      << runs.out;
  EXPECT_NE(runs.out.find(ids[0] + "  "), std::string::npos);
  EXPECT_TRUE(runs.out.ends_with("cargo build\n")) << runs.out;
  auto warning = h->zelko({"warnings", "--lint", "dead_code"});
  ASSERT_EQ(warning.code, 0) << warning.err;
  EXPECT_NE(warning.out.find("unused_helper"), std::string::npos) << warning.out;
  EXPECT_EQ(h->zelko({"warnings", "--lint", "unused_imports"}).out,
            "No warnings in run " + ids[0] + " matching the filter.\n");
  EXPECT_EQ(h->zelko({"errors"}).out, "No errors in run " + ids[0] + ".\n");

  // A second build with an error in one crate fails with Cargo's code.
  util::write_bytes(h->ws / "core/src/lib.rs", "pub fn base() -> u32 { \"no\" }\n");
  auto broken = on_terminal(*h, zelko_exe(), {"build"}, h->ws);
  EXPECT_EQ(broken.code, 101) << broken.out;
  ids = session_ids(store);
  ASSERT_EQ(ids.size(), 2u);
  auto failed = record_of(store, ids[1]);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["command"].as_object()["entry"], "zelko");
  EXPECT_EQ(util::json_compact(failed["result"]), R"({"exit_code":101,"signal":null})");
  auto errors = h->zelko({"errors", "--crate", "core"});
  EXPECT_NE(errors.out.find("mismatched types"), std::string::npos) << errors.out;
  EXPECT_EQ(h->zelko({"errors", "--crate", "app"}).out, "No errors in run " + ids[1] + " matching the filter.\n");
  EXPECT_NE(h->zelko({"log", "--run", ids[0]}).out.find("unused_helper"), std::string::npos);
  auto listed = h->zelko({"runs", "--format", "json", "--limit", "1"});
  auto json = util::parse_json(listed.out);
  ASSERT_TRUE(json && json->is_array()) << listed.out;
  ASSERT_EQ(json->as_array().size(), 1u);
  EXPECT_EQ(json->as_array()[0].as_object()["id"], boost::json::value(ids[1]));
  EXPECT_EQ(json->as_array()[0].as_object()["cwd"], "$WORKSPACE");

  // A build whose output Cargo printed itself has nothing to replay.
  auto plain = h->zelko({"build"});
  EXPECT_EQ(plain.code, 101);
  EXPECT_EQ(session_ids(store).size(), 3u);
  auto replay = h->zelko({"log"});
  EXPECT_EQ(replay.code, 2);
  EXPECT_TRUE(replay.err.starts_with("FAIL this run's output was not stored")) << replay.err;
}

TEST(Session, TestAndRunRunTwiceAndTheSecondRunsCodeStands) {
  auto h = session_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  fs::path store = store_of(*h, h->ws);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string shown;
  };
  const Case cases[] = {
      {{"test"}, {}, 0, "1 passed"},
      {{"test"}, {{"FAIL_TEST", "1"}}, 101, "1 failed"},
      {{"run", "-p", "app"}, {{"APP_EXIT", "3"}}, 3, "42\r\n"},
  };
  for (const auto& c : cases) {
    auto r = on_terminal(*h, zelko_exe(), c.args, h->ws, c.env);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    auto record = record_of(store, session_ids(store).back());
    EXPECT_EQ(record["result"].as_object()["exit_code"], c.code);
    EXPECT_EQ(record["state"], c.code == 0 ? "completed" : "failed");
    if (c.args[0] == "run") {
      // The first run built without running: the program ran once.
      EXPECT_EQ(r.out.find("42"), r.out.rfind("42")) << r.out;
    }
  }
}

TEST(Session, BypassedCommandsAndNestedSessions) {
  auto h = session_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  fs::path store = store_of(*h, h->ws);
  auto version = h->tool("cargo", {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("cargo ")) << version.out;
  EXPECT_EQ(h->tool("cargo", {"help"}).code, 0);
  EXPECT_EQ(h->tool("cargo", {"tree"}).code, 0);
  EXPECT_TRUE(session_ids(store).empty());
  // `metadata` renders on a terminal, and is recorded.
  EXPECT_EQ(on_terminal(*h, h->home / "bin/cargo", {"metadata", "--format-version", "1"}, h->ws).code, 0);
  ASSERT_EQ(session_ids(store).size(), 1u);
  EXPECT_EQ(record_of(store, session_ids(store)[0])["command"].as_object()["family"], "query");

  // A program that `cargo run` runs starts Cargo again: that session names
  // the run's session as its parent; with nested-cargo = upstream it is not
  // a session at all.
  fs::path inner = h->work / "inner";
  write_files(inner, one_crate("inner"));
  fs::path inner_store = store_of(*h, util::canonical_or_given(inner));
  // The session's Cargo runs with the program's `bin` first on PATH.
  auto nested = h->command(zelko_exe(), {"run", "-q", "-p", "app"}, h->ws);
  nested.set_env("NESTED_MANIFEST", (inner / "Cargo.toml").string());
  auto r = run(nested);
  ASSERT_EQ(r.code, 0) << r.err;
  auto outer_id = session_ids(store).back();
  auto inner_ids = session_ids(inner_store);
  ASSERT_EQ(inner_ids.size(), 1u);
  auto inner_record = record_of(inner_store, inner_ids[0]);
  EXPECT_EQ(inner_record["parent_session_id"], boost::json::value(outer_id));
  // The shim's wrapper is the outer session's own: its compiler runs report there.
  EXPECT_EQ(inner_record["events_in_parent"], true);

  nested.set_env("ZELKO_NESTED", "upstream");
  auto upstream = run(nested);
  ASSERT_EQ(upstream.code, 0) << upstream.err;
  EXPECT_EQ(session_ids(inner_store).size(), 1u);
  EXPECT_EQ(session_ids(store).size(), 3u);
}

// Cargo keeps what the compiler said about itself for as long as the
// compiler and the wrapper keep their paths: `zelko build` and the `cargo`
// shim name the same wrapper, so taking turns asks the compiler nothing.
TEST(Session, EveryEntryPointKeepsCargosRecordOfTheCompiler) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, one_crate("solo"));
  ASSERT_EQ(h->zelko({"upstream", "--version"}).code, 0);  // makes the tool shims
  // A compiler that notes each question before the real one answers it.
  fs::path log = h->work / "rustc.log";
  fs::path rustc = h->work / "rustc-logged";
  util::write_bytes(rustc, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                               (*rustup_stable() / "bin/rustc").string() + "' \"$@\"\n");
  fs::permissions(rustc, fs::perms::owner_all);
  h->env.emplace_back("RUSTC", rustc.string());
  auto version_probes = [&] {
    auto text = platform::read_file(log);
    std::size_t count = 0;
    for (std::size_t at = 0; text && (at = text->find("-vV", at)) != std::string::npos; at += 3) ++count;
    return count;
  };

  auto first = h->zelko({"build"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::size_t asked = version_probes();
  ASSERT_GE(asked, 1u);
  auto shim = h->tool("cargo", {"build"});
  ASSERT_EQ(shim.code, 0) << shim.err;
  auto again = h->zelko({"build"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(version_probes(), asked) << *platform::read_file(log);

  fs::path store = store_of(*h, h->ws);
  for (const auto& id : session_ids(store))
    EXPECT_EQ(record_of(store, id)["wrappers"].as_object()["zelko"],
              boost::json::value((h->home / "bin/zelko-rustc-wrapper").string()))
        << id;
}

TEST(Session, SixteenConcurrentBuildsOnOneHome) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  constexpr int kBuilds = 16;
  std::vector<fs::path> workspaces;
  std::vector<platform::Child> children;
  for (int i = 0; i < kBuilds; ++i) {
    fs::path ws = h->work / ("ws" + std::to_string(i));
    write_files(ws, one_crate("c" + std::to_string(i)));
    workspaces.push_back(util::canonical_or_given(ws));
    auto command = h->command(zelko_exe(), {"build"}, ws);
    command.in.kind = platform::Stdio::Null;
    command.out.kind = platform::Stdio::Null;
    command.err.kind = platform::Stdio::Null;
    auto child = platform::spawn(without_outside_zelko_env(command));
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto status = platform::wait(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  for (const auto& ws : workspaces) {
    fs::path store = store_of(*h, ws);
    auto ids = session_ids(store);
    ASSERT_EQ(ids.size(), 1u) << ws;
    auto record = record_of(store, ids[0]);
    EXPECT_EQ(record["state"], "completed");
    EXPECT_EQ(record["workspace_root"], boost::json::value(ws.string()));
    EXPECT_TRUE(fs::is_directory(std::string(record["events_dir"].as_string())));
  }
  EXPECT_EQ(active_markers(*h), 0u);
}

TEST(Session, AFrontEndKilledMidBuildLeavesNothingTheNextBuildReads) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, held_crate("slow"));
  util::write_bytes(h->ws / "hold", "");
  auto child = spawn_quiet_build(*h);
  ASSERT_TRUE(child);
  for (int i = 0; i < 600 && active_markers(*h) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(active_markers(*h), 1u);
  ::kill(child->pid, SIGKILL);
  auto killed = platform::wait(*child);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  fs::remove(h->ws / "hold");  // lets the orphaned Cargo finish

  auto again = h->zelko({"build"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(active_markers(*h), 0u);
  fs::path store = store_of(*h, h->ws);
  ASSERT_EQ(session_ids(store).size(), 1u);
  auto listed = util::parse_json(h->zelko({"runs", "--format", "json"}).out);
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->as_array().size(), 1u);
  EXPECT_EQ(listed->as_array()[0].as_object()["state"], "completed");
}

TEST(Session, AClosedStandardOutputIsNoFailureOfTheBuild) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, three_clean_crates());
  auto command =
      h->command("bash",
                 {"-c", "'" + zelko_exe().string() +
                            "' build --message-format=json | head -n 1 >/dev/null; echo \"code=${PIPESTATUS[0]}\""},
                 h->ws);
  auto r = run(command);
  EXPECT_EQ(r.out, "code=0\n") << r.err;
  fs::path store = store_of(*h, h->ws);
  auto ids = session_ids(store);
  ASSERT_EQ(ids.size(), 1u);
  auto record = record_of(store, ids[0]);
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["command"].as_object()["json_messages"], true);
  // Every message was still read, though nobody took them on standard output.
  auto messages = util::read_json_file(std::string(record["cargo_messages_file"].as_string()));
  ASSERT_TRUE(messages && messages->is_array());
  EXPECT_NE(util::json_compact(*messages).find(R"("reason":"build-finished")"), std::string::npos);
}

// A front end asked to end (its terminal closed, Ctrl-C, `kill`) while Cargo
// runs passes the signal on to Cargo and waits for it, records the run as
// cancelled, removes its active marker and ends as that signal would end it.
TEST(Session, ASignalToTheFrontEndEndsCargoAndIsRecordedAsCancelled) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, held_crate("stopped"));
  fs::path store = store_of(*h, h->ws);
  std::size_t recorded = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    util::write_bytes(h->ws / "hold", "");
    fs::remove(h->ws / "started");
    auto child = spawn_quiet_build(*h);
    ASSERT_TRUE(child);
    for (int i = 0; i < 1200 && !fs::exists(h->ws / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(h->ws / "started"));
    ::kill(child->pid, sig);
    auto ended = platform::wait(*child);
    fs::remove(h->ws / "hold");  // lets a build script Cargo left behind end
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->signal);
    EXPECT_EQ(ended->code, 128 + sig);
    EXPECT_EQ(active_markers(*h), 0u);
    auto ids = session_ids(store);
    ASSERT_EQ(ids.size(), ++recorded);
    EXPECT_EQ(record_of(store, ids.back())["state"], "cancelled");
  }
}

// `cargo login` takes the registry token on its command line, however the
// command is spelled; a `--config` value that cannot be read may hold one
// too. Neither reaches a record or `zelko runs`.
TEST(Session, TokensOnTheCommandLineStayOutOfTheRecords) {
  auto h = session_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  h->zelko({"login", "tok-one"});
  h->tool("cargo", {"-q", "login", "tok-two"});
  h->zelko({"login", "--registry", "foo", "tok-three"});
  h->zelko({"check", "--config", "registries.x.token=tok-four"});
  h->zelko({"check", "--config", "http://ann:tok-five@proxy.example"});
  fs::path store = store_of(*h, h->ws);
  auto ids = session_ids(store);
  ASSERT_EQ(ids.size(), 5u);
  for (const auto& id : ids) {
    std::string text = util::json_compact(record_of(store, id));
    EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
  }
  auto logins = record_of(store, ids[1])["command"].as_object()["argv_redacted"];
  EXPECT_EQ(util::json_compact(logins), R"(["cargo","-q","login","<redacted>"])");
  auto notes = util::json_compact(record_of(store, ids[3])["notes"]);
  EXPECT_EQ(notes, R"(["--config registries.x.token=<redacted> could not be interpreted for analysis"])");
  auto runs = h->zelko({"runs"});
  EXPECT_EQ(runs.code, 0) << runs.err;
  EXPECT_EQ(runs.out.find("tok-"), std::string::npos) << runs.out;
  EXPECT_NE(runs.out.find("cargo login <redacted>"), std::string::npos) << runs.out;
}

}  // namespace
