// Whole-build replay with the real Cargo: a toolchain of links to the
// machine's stable one whose `cargo` notes each start in a log before it runs
// the real one, so that a test sees whether a build started Cargo at all.

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cache_fixture.hpp"
#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;
using Env = std::vector<std::pair<std::string, std::string>>;

// A package whose path holds a blank, a percent sign and a non-ASCII letter,
// as Cargo writes it percent-encoded into its package id.
const std::string kWeird = "we ird%\xC3\xA9";

// `app` (a binary with a test, using `paste` from the registry), `weird`
// (a build script that watches data.txt alone), `loose` (a build script that
// names no file, so that every file of its package counts) and `held` (a
// build script that waits while the file `hold` exists, after it wrote
// `started`).
void write_replay_workspace(const fs::path& root, const fs::path& home) {
  fs::path vendor = vendor_crates(home);
  write_files(
      root,
      {
          {"Cargo.toml",
           "[workspace]\nmembers = [\"app\", \"" + kWeird + "\", \"loose\", \"held\"]\nresolver = \"2\"\n"},
          {".cargo/config.toml", "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" +
                                     vendor.string() + "\"\n"},
          {"app/Cargo.toml", lib_manifest("app", "paste = \"1\"\nweird = { path = \"../" + kWeird +
                                                     "\" }\nloose = { path = \"../loose\" }\n")},
          {"app/src/main.rs", "fn main() { println!(\"{} {}\", weird::DATA, loose::N); }\n"},
          {"app/tests/it.rs", "#[test]\nfn replayed_tests_still_run() {}\n"},
          {kWeird + "/Cargo.toml", lib_manifest("weird")},
          {kWeird + "/data.txt", "one"},
          {kWeird + "/build.rs",
           "fn main() {\n    println!(\"cargo::rerun-if-changed=data.txt\");\n"
           "    let data = std::fs::read_to_string(\"data.txt\").unwrap();\n"
           "    let out = std::path::PathBuf::from(std::env::var(\"OUT_DIR\").unwrap());\n"
           "    std::fs::write(out.join(\"data.rs\"), format!(\"pub const DATA: &str = {:?};\", data)).unwrap();\n}\n"},
          {kWeird + "/src/lib.rs", "include!(concat!(env!(\"OUT_DIR\"), \"/data.rs\"));\n"},
          {"loose/Cargo.toml", lib_manifest("loose")},
          {"loose/build.rs", "fn main() {}\n"},
          {"loose/notes.md", "notes"},
          {"loose/src/lib.rs", "pub const N: u32 = 1;\n"},
          {"held/Cargo.toml", lib_manifest("held")},
          {"held/build.rs",
           "fn main() {\n    let dir = std::path::Path::new(env!(\"CARGO_MANIFEST_DIR\"));\n"
           "    std::fs::write(dir.join(\"started\"), \"\").unwrap();\n"
           "    for _ in 0..600 { if !dir.join(\"hold\").exists() { break; } "
           "std::thread::sleep(std::time::Duration::from_millis(100)); }\n"
           "    println!(\"cargo:rerun-if-changed=build.rs\");\n}\n"},
          {"held/src/lib.rs", ""},
      });
}

// The machine's stable toolchain as links, but for a `cargo` that appends a
// line to `log` and then runs the real one.
fs::path logging_toolchain(const fs::path& stable, const fs::path& dir, const fs::path& log) {
  fs::create_directories(dir / "bin");
  for (const auto& entry : fs::directory_iterator(stable))
    if (entry.path().filename() != "bin") fs::create_symlink(entry.path(), dir / entry.path().filename());
  for (const auto& entry : fs::directory_iterator(stable / "bin"))
    if (entry.path().filename() != "cargo") fs::create_symlink(entry.path(), dir / "bin" / entry.path().filename());
  std::ofstream(dir / "bin/cargo") << "#!/bin/sh\necho started >> '" << log.string() << "'\nexec '"
                                   << (stable / "bin/cargo").string() << "' \"$@\"\n";
  fs::permissions(dir / "bin/cargo", fs::perms::owner_all, fs::perm_options::add);
  return dir;
}

class Replay : public ::testing::Test {
 public:
  void SetUp() override {
    auto stable = rustup_stable();
    if (!stable) GTEST_SKIP() << "no rustup stable toolchain on this machine";
    fs::create_directories(h.ws);
    fs::path toolchain = logging_toolchain(*stable, h.work / "logged", log);
    ASSERT_EQ(h.zelko({"toolchain", "link", "logged", toolchain.string()}).code, 0);
    ASSERT_EQ(h.zelko({"toolchain", "default", "logged"}).code, 0);
    write_replay_workspace(h.ws, h.home.path());
    ASSERT_EQ(h.zelko({"generate-lockfile"}).code, 0);
  }

  std::size_t cargo_starts() const {
    auto text = platform::read_file(log);
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  // A rendered build (or another command); how many times it started Cargo.
  std::size_t build(const std::vector<std::string>& args = {"build"}, const Env& env = {},
                    RunResult* result = nullptr) {
    const std::size_t before = cargo_starts();
    RunResult ran = on_terminal(h, zelko_exe(), args, h.ws, env);
    EXPECT_EQ(ran.code, 0) << ran.out;
    if (result) *result = ran;
    return cargo_starts() - before;
  }

  // The newest session's record.
  boost::json::object last_session() const {
    fs::path sessions = h.home / "workspaces" / store::workspace_id(h.ws) / "sessions";
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(sessions)) records.push_back(entry.path());
    std::sort(records.begin(), records.end());
    auto record = records.empty() ? std::nullopt : util::read_json_file(records.back());
    return record && record->is_object() ? record->as_object() : boost::json::object{};
  }

  fs::path prebuilt_dir() const { return h.home / "workspaces" / store::workspace_id(h.ws) / "prebuilt"; }

  Home h;
  fs::path log = h.work / "cargo-starts.log";
};

void rewrite(const fs::path& path, const std::string& content) { ASSERT_TRUE(util::write_bytes(path, content)); }

// A change made right before a build is older than the build's start by
// more than a clock tick, so the build that follows may be stored.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

TEST_F(Replay, AnUnchangedBuildIsReplayedAndEveryChangeStartsCargo) {
  RunResult built, replayed;
  ASSERT_EQ(build({"build"}, {}, &built), 1u);
  EXPECT_EQ(build({"build"}, {}, &replayed), 0u) << "the second identical build starts no Cargo";
  // The units the build counted, shown as fresh.
  const std::regex count("Built: ([0-9]+) compiled");
  std::smatch units;
  ASSERT_TRUE(std::regex_search(built.out, units, count)) << built.out;
  EXPECT_NE(replayed.out.find("OK   Up to date: " + units[1].str() + " fresh"), std::string::npos) << replayed.out;
  auto record = last_session();
  EXPECT_EQ(record["duration_ns"], 0);
  EXPECT_EQ(util::json_compact(record["result"]), R"({"exit_code":0,"signal":null})");
  auto output = platform::read_file(fs::path(std::string(record["events_dir"].as_string())) / "cargo-output.jsonl");
  EXPECT_TRUE(output && output->find("compiler-artifact") != std::string::npos) << "the stored output is the run's";

  struct Case {
    const char* what;
    std::function<void(Replay&)> change;
    Env env;
  };
  const Case cases[] = {
      {"a touched source",
       [](Replay& t) {
         fs::path main = t.h.ws / "app/src/main.rs";
         fs::last_write_time(main, fs::last_write_time(main) - std::chrono::seconds(10));
       }},
      {"an edited source",
       [](Replay& t) {
         rewrite(t.h.ws / "app/src/main.rs", "fn main() { println!(\"{} {}!\", weird::DATA, loose::N); }\n");
       }},
      {"a new ancestor .cargo/config.toml",
       [](Replay& t) {
         fs::create_directories(t.h.work / ".cargo");
         rewrite(t.h.work / ".cargo/config.toml", "[term]\nverbose = false\n");
       }},
      {"a deleted output", [](Replay& t) { ASSERT_TRUE(fs::remove(t.h.managed_dir() / "debug/app")); }},
      {"a changed environment variable", [](Replay&) {}, {{"REPLAY_TEST_FLAVOUR", "1"}}},
      {"an edited rerun-if-changed file in a package with a strange path",
       [](Replay& t) { rewrite(t.h.ws / kWeird / "data.txt", "two"); }},
      {"any file of a package whose script names none",
       [](Replay& t) { rewrite(t.h.ws / "loose/notes.md", "more notes"); }},
  };
  for (const auto& c : cases) {
    c.change(*this);
    settle();
    EXPECT_EQ(build({"build"}, c.env), 1u) << c.what;
    EXPECT_EQ(build({"build"}, c.env), 0u) << c.what << ": the build after it is replayed";
  }
}

TEST_F(Replay, ASourceSavedWhileCargoRanIsNotStoredOver) {
  ASSERT_EQ(build(), 1u);
  settle();
  rewrite(h.ws / "held/hold", "");
  rewrite(h.ws / "held/build.rs", std::string(*platform::read_file(h.ws / "held/build.rs")) + "\n");
  fs::remove(h.ws / "held/started");
  auto command = terminal_command(h, zelko_exe(), {"build"}, h.ws);
  command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
  auto child = platform::spawn(without_outside_zelko_env(command));
  ASSERT_TRUE(child);
  for (int i = 0; i < 600 && !fs::exists(h.ws / "held/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The script runs, so Cargo has read build.rs already: this save comes
  // after what the build used.
  rewrite(h.ws / "held/build.rs", std::string(*platform::read_file(h.ws / "held/build.rs")) + "// saved\n");
  fs::remove(h.ws / "held/hold");
  auto status = platform::wait(*child);
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(build(), 1u) << "the saved source starts Cargo";
}

TEST_F(Replay, AReplayedTestRunStillRunsItsTestsAndAFailedBuildIsNotStored) {
  EXPECT_EQ(build({"test"}), 2u) << "the build, then the tests";
  settle();
  RunResult tested;
  EXPECT_EQ(build({"test"}, {}, &tested), 1u) << "the build replayed, the tests run";
  EXPECT_NE(tested.out.find("Up to date"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("test replayed_tests_still_run ... "), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("1 passed"), std::string::npos) << tested.out;

  ASSERT_EQ(build(), 1u);
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(prebuilt_dir()))
      files[entry.path().filename().string()] = *platform::read_file(entry.path());
    return files;
  };
  const auto stored = snapshot();
  settle();
  rewrite(h.ws / "app/src/main.rs", "fn main() { let x: u32 = \"no\"; }\n");
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = cargo_starts();
    EXPECT_EQ(on_terminal(h, zelko_exe(), {"build"}, h.ws).code, 101);
    EXPECT_EQ(cargo_starts(), before + 1) << "a failed build is never replayed";
  }
  EXPECT_EQ(snapshot(), stored);
}

}  // namespace
