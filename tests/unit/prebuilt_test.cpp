/*
 * Exercises the prebuilt-build cache: the record key hashed from a build's inputs, and records
 * that list every input file with its recorded state and are rejected once any of them differs. It
 * also checks which files a stored build lists, drawn from Cargo's messages, dep-info files and
 * build-script output, when storing gives up and removes the older record, and eviction past 32
 * records. StoreFixture writes a record by hand for load_record to judge. BuildFixture lays out a
 * workspace and Cargo messages for store_build, and the result is read back through load_record
 * and the record's files array.
 */
#include <sys/time.h>

#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "prebuilt/inputs.hpp"
#include "prebuilt/prebuilt.hpp"
#include "session/events.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

void set_mtime(const fs::path& path, long seconds, long micros) {
  // utimes takes access and modification times as seconds plus microseconds, so tests can set
  // times before the epoch or with sub-second parts.
  const timeval times[2] = {{seconds, micros}, {seconds, micros}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Prebuilt, EntryTimesFromTheListingBeforeEpochIsZero) {
  TempDir dir;
  std::ofstream(dir / "new") << "x";
  std::ofstream(dir / "old") << "x";
  set_mtime(dir / "new", 1'700'000'000, 250'000);
  // One day before the epoch; entry_with_mtime turns any such time into zero.
  set_mtime(dir / "old", -86'400, 0);
  std::map<std::string, prebuilt::EntryTime> seen;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    seen[entry.path().filename()] = prebuilt::entry_with_mtime(entry);
  // 1700000000 s and 250000 µs become 1700000000 × 10^9 + 250000 × 1000 nanoseconds.
  EXPECT_EQ(seen["new"].modified_ns, 1'700'000'000'250'000'000ull);
  EXPECT_EQ(seen["new"].path, dir / "new");
  EXPECT_EQ(seen["old"].modified_ns, 0u);
}

TEST(Prebuilt, KeepsEveryVariableButTheShellsOwn) {
  // Only the exact names _ and OLDPWD are dropped; the match is case-sensitive, so oldpwd is kept,
  // as are __ and the empty name.
  EXPECT_FALSE(prebuilt::keeps_env_var("_"));
  EXPECT_FALSE(prebuilt::keeps_env_var("OLDPWD"));
  for (const char* name : {"oldpwd", "PWD", "__", "", "PATH"}) EXPECT_TRUE(prebuilt::keeps_env_var(name)) << name;
}

TEST(Prebuilt, OutsideExcludedComparesWholeComponents) {
  const std::vector<fs::path> excluded = {"/w/target", "/w/b/"};
  const std::pair<const char*, bool> cases[] = {
      {"/w/target", false}, {"/w/target/debug/x", false}, {"/w/b", false}, {"/w/b/c", false},
      {"/w/bc", true},      {"/w/targets", true},         {"/w", true},    {"/x/w/target", true},
  };
  // A path is excluded only if it equals an excluded directory or continues it after a separator,
  // so /w/bc is outside /w/b and /w/targets is outside /w/target; the trailing slash on /w/b/
  // makes no difference.
  for (const auto& [path, outside] : cases) EXPECT_EQ(prebuilt::outside_excluded(path, excluded), outside) << path;
  // With no exclusions every path is outside.
  EXPECT_TRUE(prebuilt::outside_excluded("/w/target", {}));
}

TEST(Session, CacheHitEventsOnlyByTheExactString) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"cache": {"result": "hit"}})", true},
      {R"({"cache": {"result": "HIT"}})", false},
      {R"({"cache": {"result": "miss"}})", false},
      {R"({"cache": {"result": true}})", false},
      {R"({"cache": "hit"})", false},
      {R"({"cache": {}})", false},
      {R"({})", false},
      {R"(["hit"])", false},
  };
  // Only an object whose cache member is an object whose result is exactly the string hit counts;
  // other cases, other types and other shapes do not.
  for (const auto& [text, hit] : cases) EXPECT_EQ(session::is_cache_hit_event(boost::json::parse(text)), hit) << text;
}

// ---- the key -------------------------------------------------------------

prebuilt::KeyInputs key_inputs(const TempDir& dir) {
  // Each call builds the same baseline, so each change below differs from it in exactly one part.
  prebuilt::KeyInputs in;
  in.cargo_args = {"build", "--release"};
  in.session_dir = dir.path();
  in.cargo = dir / "cargo";
  in.cargo_env = {{"CARGO_HOME", "/h/cargo"}, {"RUSTUP_TOOLCHAIN", "sys"}};
  in.program = dir / "zelko";
  in.env_lines = {"env=PATH=/bin", "env=HOME=/root"};
  return in;
}

TEST(PrebuiltKey, EveryPartMattersAndTheEnvironmentsOrderDoesNot) {
  TempDir dir;
  std::ofstream(dir / "cargo") << "cargo";
  std::ofstream(dir / "zelko") << "zelko";
  const prebuilt::KeyInputs base = key_inputs(dir);
  const std::string key = prebuilt::record_key(base);
  // The key is 32 lowercase hexadecimal digits.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Each change alters one input and must change the key; this includes reordering the cargo
  // arguments and pointing the program at a file that does not exist.
  const std::pair<const char*, std::function<void(prebuilt::KeyInputs&)>> changes[] = {
      {"argument", [](auto& in) { in.cargo_args.pop_back(); }},
      {"argument order", [](auto& in) { std::swap(in.cargo_args[0], in.cargo_args[1]); }},
      {"directory", [](auto& in) { in.session_dir /= "sub"; }},
      {"cargo env", [](auto& in) { in.cargo_env[1].second = "other"; }},
      {"a new variable", [](auto& in) { in.env_lines.push_back("env=CC=clang"); }},
      {"a changed variable", [](auto& in) { in.env_lines[0] = "env=PATH=/usr/bin"; }},
      {"another cargo", [&](auto& in) { in.cargo = dir / "zelko"; }},
      {"program missing", [&](auto& in) { in.program = dir / "absent"; }},
  };
  for (const auto& [what, change] : changes) {
    prebuilt::KeyInputs in = key_inputs(dir);
    change(in);
    EXPECT_NE(prebuilt::record_key(in), key) << what;
  }
  prebuilt::KeyInputs reordered = key_inputs(dir);
  std::swap(reordered.env_lines[0], reordered.env_lines[1]);
  // Environment lines are taken without regard to order: swapping two gives the same key.
  EXPECT_EQ(prebuilt::record_key(reordered), key);
  // Rewriting cargo at the same path changes the key, so the key depends on more than cargo's
  // path.
  std::ofstream(dir / "cargo") << "cargo, rewritten";
  EXPECT_NE(prebuilt::record_key(base), key) << "another cargo of the same name";
}

// ---- the record ----------------------------------------------------------

// A store holding one record under "k" that lists two files (one present,
// one recorded as missing) with its output beside it.
struct StoreFixture {
  TempDir dir;
  fs::path store = dir / "store";
  fs::path present = dir / "present.rs";
  fs::path missing = dir / "missing.rs";

  StoreFixture() {
    std::ofstream(present) << "fn main() {}";
    fs::create_directories(store / "prebuilt");
    // The output file sits beside the record; load_record reports its path and rejects the record
    // if it is gone.
    util::write_bytes(store / "prebuilt/k.output.jsonl", "{\"s\":\"err\",\"l\":\"x\"}\n");
  }
  boost::json::object record() const {
    boost::json::object r;
    r["format"] = "zelko-prebuilt-2";
    r["units"] = 3;
    r["warnings_line"] = "WARN 1 warning";
    // file_entry records each file's state as it is now, so the missing file is recorded as
    // absent.
    r["files"] = boost::json::array{prebuilt::file_entry(present), prebuilt::file_entry(missing)};
    return r;
  }
  void write(const boost::json::value& r) const { ASSERT_TRUE(util::write_json(store / "prebuilt/k.json", r)); }
};

TEST(PrebuiltRecord, AcceptedOnlyWhileEveryListedFileIsAsRecorded) {
  {
    StoreFixture f;
    f.write(f.record());
    // load_record yields the record's fields, or nothing on any failure.
    auto hit = prebuilt::load_record(f.store, "k");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->units, 3u);
    EXPECT_EQ(hit->warnings_line, "WARN 1 warning");
    EXPECT_EQ(hit->output, f.store / "prebuilt/k.output.jsonl");
    EXPECT_EQ(prebuilt::record_path(f.store, "k"), f.store / "prebuilt/k.json");
  }
  // Each case spoils one thing after the record is built. A new modification time alone rejects it
  // even with the same content, and so does a recorded-missing file appearing. A file entry must
  // be an array whose first element is the path as text and whose second is the size as a number.
  const std::pair<const char*, std::function<void(StoreFixture&, boost::json::object&)>> rejected[] = {
      {"touched", [](auto& f, auto&) { set_mtime(f.present, 1'600'000'000, 1); }},
      {"rewritten", [](auto& f, auto&) { std::ofstream(f.present) << "fn main() { loop {} }"; }},
      {"a missing file appeared", [](auto& f, auto&) { std::ofstream(f.missing) << ""; }},
      {"a present file went", [](auto& f, auto&) { fs::remove(f.present); }},
      {"output deleted", [](auto& f, auto&) { fs::remove(f.store / "prebuilt/k.output.jsonl"); }},
      {"another format", [](auto&, auto& r) { r["format"] = "zelko-prebuilt-1"; }},
      {"units negative", [](auto&, auto& r) { r["units"] = -1; }},
      {"units fractional", [](auto&, auto& r) { r["units"] = 1.5; }},
      {"units missing", [](auto&, auto& r) { r.erase("units"); }},
      {"files not an array", [](auto&, auto& r) { r["files"] = "x"; }},
      {"an entry not an array", [](auto&, auto& r) { r["files"].as_array().push_back("x"); }},
      {"an entry's path not text", [](auto&, auto& r) { r["files"].as_array()[0].as_array()[0] = 1; }},
      {"an entry's size as text",
       [](auto&, auto& r) {
         auto& e = r["files"].as_array()[0].as_array();
         e[1] = std::to_string(e[1].as_uint64());
       }},
      {"an entry cut short", [](auto&, auto& r) { r["files"].as_array()[0].as_array().pop_back(); }},
  };
  for (const auto& [what, change] : rejected) {
    StoreFixture f;
    boost::json::object r = f.record();
    change(f, r);
    f.write(r);
    EXPECT_FALSE(prebuilt::load_record(f.store, "k")) << what;
  }
  {
    StoreFixture f;
    std::string text = util::json_pretty(f.record());
    // Half of the pretty-printed text is not valid JSON, so the record is rejected rather than
    // partly read.
    util::write_bytes(f.store / "prebuilt/k.json", text.substr(0, text.size() / 2));
    EXPECT_FALSE(prebuilt::load_record(f.store, "k")) << "cut short";
    EXPECT_FALSE(prebuilt::load_record(f.store, "other")) << "absent";
  }
  // A warnings_line that is null or not text leaves the record accepted with no warnings line.
  for (const auto& warnings : {boost::json::value(nullptr), boost::json::value(7)}) {
    StoreFixture f;
    boost::json::object r = f.record();
    r["warnings_line"] = warnings;
    f.write(r);
    auto hit = prebuilt::load_record(f.store, "k");
    ASSERT_TRUE(hit);
    EXPECT_FALSE(hit->warnings_line);
  }
}

// ---- storing -------------------------------------------------------------

// A build of one local package with a build script, as Cargo's messages
// describe it, its files laid out in a temporary directory.
struct BuildFixture {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path ws = dir / "ws";
  fs::path target = dir / "ws/target";
  // The unit directory follows the build/<package>-<16 hex digits> layout, with the script's
  // output file and out directory inside.
  fs::path unit = target / "debug/build/pkg-0123456789abcdef";
  fs::path store = dir / "store";

  BuildFixture() {
    fs::create_directories(ws / "src");
    fs::create_directories(unit / "out");
    fs::create_directories(target / "debug/deps");
    fs::create_directories(home / "toolchains/t/bin");
    std::ofstream(ws / "Cargo.toml") << "[package]";
    std::ofstream(ws / "build.rs") << "fn main() {}";
    std::ofstream(ws / "src/lib.rs") << "";
    std::ofstream(ws / "src/extra.rs") << "";
    // The script's only watched file is build.rs, which narrows what is listed from the package.
    std::ofstream(unit / "output") << "cargo::rerun-if-changed=build.rs\n";
    std::ofstream(target / "debug/deps/libpkg-1111.rlib") << "rlib";
    // The dep-info rule names src/lib.rs and, through an escaped space, "src/gen x.rs", which does
    // not exist but is still listed; the trailing "src/lib.rs:" rule is not read.
    std::ofstream(target / "debug/deps/pkg-1111.d")
        << "# env-dep:X\n"
        << target.string() << "/debug/deps/pkg-1111.d: src/lib.rs src/gen\\ x.rs\n\nsrc/lib.rs:\n";
  }
  boost::json::value script_message(const std::string& package_id = "") const {
    return boost::json::object{
        {"reason", "build-script-executed"},
        {"package_id", package_id.empty() ? "path+file://" + ws.string() + "#pkg@0.1.0" : package_id},
        {"out_dir", (unit / "out").string()}};
  }
  boost::json::value artifact_message() const {
    return boost::json::object{{"reason", "compiler-artifact"},
                               {"filenames", boost::json::array{(target / "debug/deps/libpkg-1111.rlib").string()}},
                               {"executable", nullptr},
                               {"manifest_path", (ws / "Cargo.toml").string()}};
  }
  prebuilt::StoredBuild build() const {
    prebuilt::StoredBuild b;
    b.messages = {script_message(), artifact_message()};
    b.session_dir = ws;
    b.workspace_root = ws;
    // cargo sits in a toolchain's bin directory under home, so the sibling rustc and the toolchain
    // files are listed.
    b.cargo = home / "toolchains/t/bin/cargo";
    b.output = "{\"s\":\"out\",\"l\":\"x\"}\n";
    b.units = 2;
    b.home = home;
    b.target_dir = target;
    return b;
  }
  // listed returns the path text of each files entry, or nothing when the record is absent or
  // unreadable.
  std::vector<std::string> listed(const std::string& key = "k") const {
    std::vector<std::string> paths;
    auto record = util::read_json_file(store / "prebuilt" / (key + ".json"));
    if (!record) return paths;
    for (const auto& entry : record->as_object().at("files").as_array())
      paths.emplace_back(entry.as_array()[0].as_string());
    return paths;
  }
  bool lists(const fs::path& path) const {
    auto paths = listed();
    return std::find(paths.begin(), paths.end(), path.string()) != paths.end();
  }
};

TEST(PrebuiltStore, StoresTheOutputAndTheRecordAndReplaysThem) {
  BuildFixture f;
  prebuilt::store_build(f.store, "k", f.build());
  auto hit = prebuilt::load_record(f.store, "k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->units, 2u);
  EXPECT_FALSE(hit->warnings_line);
  std::ifstream output(hit->output);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(output), {}), "{\"s\":\"out\",\"l\":\"x\"}\n");
  // Files are listed even when absent, such as Cargo.lock, the Cargo configuration files up the
  // tree and /rust-toolchain; creating one later rejects the record, as below.
  for (const fs::path& path :
       {f.ws / "build.rs", f.unit / "output", f.ws / "src/lib.rs", f.ws / "src/gen x.rs", f.ws / "Cargo.toml",
        f.ws / "Cargo.lock", f.target / "debug/deps/libpkg-1111.rlib", f.ws / ".cargo/config.toml",
        f.dir / ".cargo/config", f.ws / "rust-toolchain.toml", fs::path("/rust-toolchain"),
        f.home / "toolchains/channels.json", f.home / "toolchains/t/bin/rustc", f.home / "cargo/config.toml"})
    EXPECT_TRUE(f.lists(path)) << path;
  // The script watches build.rs alone: the rest of its package is not listed.
  EXPECT_FALSE(f.lists(f.ws / "src/extra.rs"));
  auto paths = f.listed();
  // The record's file list is kept in path order.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end(),
                             [](const auto& a, const auto& b) { return fs::path(a) < fs::path(b); }));

  fs::create_directories(f.ws / ".cargo");
  std::ofstream(f.ws / ".cargo/config.toml") << "";
  EXPECT_FALSE(prebuilt::load_record(f.store, "k")) << "a new Cargo configuration";
}

// Cases for how rerun-if-changed lines choose which package files are listed.
TEST(PrebuiltStore, BuildScriptsAddWhatCargoWatchesForThem) {
  struct Case {
    const char* what;
    std::string output;                         // the script's captured standard output
    std::vector<std::string> listed, unlisted;  // relative to the workspace
  };
  const Case cases[] = {
      {"its own file", "cargo:rerun-if-changed=build.rs\r\n", {"build.rs"}, {"src/extra.rs", "Cargo.toml.orig"}},
      {"only variables", "cargo::rerun-if-env-changed=CC\n", {}, {"build.rs", "src/extra.rs"}},
      {"a directory and a missing file",
       "cargo::rerun-if-changed=src\ncargo::rerun-if-changed=gone.txt\n",
       {"src/lib.rs", "src/extra.rs", "gone.txt"},
       {"build.rs"}},
      {"nothing",
       "cargo:warning=hi\n",
       {"build.rs", "src/extra.rs", "Cargo.toml.orig", ".git-not/x"},
       {".git/HEAD", "nested/CACHEDIR.TAG", "nested/x", "link-to-src/lib.rs"}},
  };
  for (const auto& c : cases) {
    BuildFixture f;
    std::ofstream(f.unit / "output") << c.output;
    std::ofstream(f.ws / "Cargo.toml.orig") << "";
    fs::create_directories(f.ws / ".git");
    std::ofstream(f.ws / ".git/HEAD") << "";
    fs::create_directories(f.ws / ".git-not");
    std::ofstream(f.ws / ".git-not/x") << "";
    fs::create_directories(f.ws / "nested");
    std::ofstream(f.ws / "nested/CACHEDIR.TAG") << "";
    std::ofstream(f.ws / "nested/x") << "";
    fs::create_directory_symlink(f.ws / "src", f.ws / "link-to-src");
    prebuilt::store_build(f.store, "k", f.build());
    ASSERT_TRUE(prebuilt::load_record(f.store, "k")) << c.what;
    // The script's captured output is listed in every case.
    EXPECT_TRUE(f.lists(f.unit / "output")) << c.what;
    for (const auto& path : c.listed) EXPECT_TRUE(f.lists(f.ws / path)) << c.what << ": " << path;
    for (const auto& path : c.unlisted) EXPECT_FALSE(f.lists(f.ws / path)) << c.what << ": " << path;
    if (std::string(c.what) == "nothing") {
      EXPECT_TRUE(f.lists(f.ws / "link-to-src")) << "a link is listed itself";
    }
  }
}

// Neither the registry package's sources under the cargo home nor its script, whose id is not a
// path+file URL, adds any file; the local package is listed as before.
TEST(PrebuiltStore, RegistryPackagesAndTheProgramsCargoHomeAddNothing) {
  BuildFixture f;
  fs::path crate = f.home / "cargo/registry/src/index/dep-1.0.0";
  fs::create_directories(crate / "src");
  std::ofstream(crate / "src/lib.rs") << "";
  auto build = f.build();
  build.messages.push_back(
      boost::json::object{{"reason", "build-script-executed"},
                          {"package_id", "registry+https://github.com/rust-lang/crates.io-index#dep@1.0.0"},
                          {"out_dir", "/nowhere/build/dep-0123456789abcdef/out"}});
  build.messages.push_back(boost::json::object{{"reason", "compiler-artifact"},
                                               {"filenames", boost::json::array{(crate / "libdep.rlib").string()}},
                                               {"manifest_path", (crate / "Cargo.toml").string()}});
  prebuilt::store_build(f.store, "k", build);
  ASSERT_TRUE(prebuilt::load_record(f.store, "k"));
  for (const auto& path : f.listed()) EXPECT_FALSE(path.starts_with((f.home / "cargo/registry").string())) << path;
  EXPECT_TRUE(f.lists(f.ws / "build.rs"));
}

TEST(PrebuiltStore, GivesUpAndDropsTheOlderRecordWhenTheInputsCannotBeKnown) {
  // Each case makes the build's inputs unknowable. Storing must then remove the record and output
  // saved before, rather than keep a stale one.
  const std::pair<const char*, std::function<void(BuildFixture&, prebuilt::StoredBuild&)>> cases[] = {
      {"script output missing", [](auto& f, auto&) { fs::remove(f.unit / "output"); }},
      {"messages cut", [](auto&, auto& b) { b.messages_cut = true; }},
      {"package URL with a NUL", [](auto& f, auto& b) { b.messages[0] = f.script_message("path+file:///a%00b#x@1"); }},
      {"package URL of a remote host",
       [](auto& f, auto& b) { b.messages[0] = f.script_message("path+file://host/a#x@1"); }},
      {"a source saved while Cargo ran",
       [](auto& f, auto& b) {
         // The start time is taken before build.rs is rewritten, so the source is newer than the
         // build's start.
         b.started_wall_ns = util::now_unix_ns();
         std::ofstream(f.ws / "build.rs") << "fn main() { /* saved */ }";
       }},
  };
  for (const auto& [what, change] : cases) {
    BuildFixture f;
    prebuilt::store_build(f.store, "k", f.build());
    ASSERT_TRUE(prebuilt::load_record(f.store, "k")) << what;
    auto build = f.build();
    change(f, build);
    prebuilt::store_build(f.store, "k", build);
    EXPECT_FALSE(fs::exists(f.store / "prebuilt/k.json")) << what;
    EXPECT_FALSE(fs::exists(f.store / "prebuilt/k.output.jsonl")) << what;
  }
  // Cargo's own outputs change while it runs, whether or not the target
  // directory is known: that is no reason to give up.
  for (bool target_known : {true, false}) {
    BuildFixture f;
    // Sources are dated well before the start, so only Cargo's outputs are newer than it.
    for (const char* source : {"build.rs", "Cargo.toml", "src/lib.rs"}) set_mtime(f.ws / source, 1'700'000'000, 0);
    auto build = f.build();
    // Here the target directory is unknown, yet the newer rlib and script output still do not stop
    // the store.
    if (!target_known) build.target_dir.reset();
    build.started_wall_ns = util::now_unix_ns();
    std::ofstream(f.target / "debug/deps/libpkg-1111.rlib") << "rlib, newer";
    std::ofstream(f.unit / "output") << "cargo::rerun-if-changed=build.rs\n";
    prebuilt::store_build(f.store, "k", build);
    EXPECT_TRUE(prebuilt::load_record(f.store, "k")) << target_known;
  }
}

TEST(PrebuiltStore, TheThirtyThirdRecordEvictsTheOldest) {
  BuildFixture f;
  for (int i = 0; i < 33; ++i) {
    const std::string key = "key" + std::to_string(i);
    prebuilt::store_build(f.store, key, f.build());
    // Each record gets a distinct time rising with i, so key0 is the oldest by both order and
    // time.
    set_mtime(f.store / "prebuilt" / (key + ".json"), 1'700'000'000 + i, 0);
  }
  std::size_t records = 0;
  // The extension of k.output.jsonl is .jsonl, so only records are counted.
  for (const auto& entry : fs::directory_iterator(f.store / "prebuilt")) records += entry.path().extension() == ".json";
  EXPECT_EQ(records, 32u);
  EXPECT_FALSE(fs::exists(f.store / "prebuilt/key0.json"));
  EXPECT_FALSE(fs::exists(f.store / "prebuilt/key0.output.jsonl"));
  EXPECT_TRUE(prebuilt::load_record(f.store, "key1"));
  EXPECT_TRUE(prebuilt::load_record(f.store, "key32"));
}

// ---- parsing -------------------------------------------------------------

TEST(PrebuiltInputs, DepInfoRuleLine) {
  // The first rule line that names any prerequisite is used, and later rules are ignored. A
  // backslash before a space escapes it, and any other backslash is kept. Tabs and runs of spaces
  // separate names, a carriage return is stripped, and a drive-letter colon does not end the
  // target.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"out.d: a.rs b.rs\n", {"a.rs", "b.rs"}},
      {"# comment: x.rs\nout.d: a\\ b.rs\tc.rs\n", {"a b.rs", "c.rs"}},
      {"out.d: a\\b.rs  c\\\n", {"a\\b.rs", "c\\"}},
      {"out.d: a.rs\r\nother: b.rs\n", {"a.rs"}},
      {"out.d:\na.rs: b.rs\n", {"b.rs"}},
      {"C:\\x\\out.d: C:\\x\\a.rs\n", {"C:\\x\\a.rs"}},
      {"no rule here\n", {}},
      {"", {}},
  };
  for (const auto& [text, paths] : cases) EXPECT_EQ(prebuilt::dep_info_paths(text), paths) << text;
}

TEST(PrebuiltInputs, LocalPackageDirectoryFromItsId) {
  // Only path+file ids are local. Percent escapes are decoded, including %23 to #, and the part
  // after an unescaped # is dropped. The host must be empty or localhost, and an escaped control
  // byte such as %0A rejects the id.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"path+file:///w/app#0.1.0", "/w/app"},
      {"path+file:///w/my%20crate%25%C3%A9#name@0.1.0", "/w/my crate%\xC3\xA9"},
      {"path+file:///w/a%23b#x@1", "/w/a#b"},
      {"path+file://localhost/w/app#x@1", "/w/app"},
      {"path+file:///w/app", "/w/app"},
      {"registry+https://github.com/rust-lang/crates.io-index#x@1", std::nullopt},
      {"git+https://example.com/r#abc", std::nullopt},
      {"path+file:///w/a%0Ab#x@1", std::nullopt},
      {"path+file://remote/w#x@1", std::nullopt},
  };
  for (const auto& [id, dir] : cases) {
    auto got = prebuilt::local_package_dir(id);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, dir) << id;
  }
}

}  // namespace
