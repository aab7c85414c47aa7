#include "artifact_cache.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "cache_fixture.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
namespace ac = artifact_cache;

std::string slurp(const fs::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// --- The unit key ---

std::vector<std::string> lib_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--crate-name", "foo", "--edition=2021", "src/lib.rs", "--crate-type", "lib",
                                   "-C", "metadata=abc", "--out-dir", "target/deps"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct KeyEnv {
  TempDir home;
  ScopedEnv zelko_home{"ZELKO_HOME", home.path().string()};
  ScopedEnv manifest{"CARGO_MANIFEST_DIR", (home / "ws").string()};
  ScopedEnv out_dir{"OUT_DIR", std::nullopt};
  fs::path artifacts = home / "artifacts";
};

TEST(CacheKey, EveryRefusalHasItsReason) {
  KeyEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {lib_args({"@args.txt"}), "arguments come from an argument file"},
      {lib_args({"-L", "native=/x"}), "links against native libraries"},
      {lib_args({"-Lall=/x"}), "links against native libraries"},
      {lib_args({"-l", "z"}), "links native libraries or prints compiler information"},
      {lib_args({"--print=cfg"}), "links native libraries or prints compiler information"},
      {lib_args({"--print", "cfg"}), "links native libraries or prints compiler information"},
      {{"--crate-name", "foo", "--out-dir", "o", "src/lib.rs"}, "a compiler probe run by a build script, not a unit Cargo scheduled"},
      {{}, "a compiler probe run by a build script, not a unit Cargo scheduled"},
      {{"-C", "metadata=a", "--out-dir", "o"}, "no crate name"},
      {{"--crate-name", "foo", "-Cmetadata=a", "--out-dir"}, "no output directory"},
      {lib_args({"--crate-type", "lib,,rlib"}), "crate type  is not cached"},
      {lib_args({"--crate-type=staticlib"}), "crate type staticlib is not cached"},
  };
  for (const auto& c : cases) {
    auto key = ac::cache_key(env.artifacts, "rustc 1.0", std::nullopt, c.args);
    ASSERT_FALSE(key) << c.reason;
    EXPECT_EQ(key.error(), c.reason);
  }
  EXPECT_EQ(ac::cache_key(std::nullopt, "rustc 1.0", std::nullopt, lib_args()).error(), "the artifact cache is off");
  put(env.home / "a-file", "");
  EXPECT_EQ(ac::cache_key(env.home / "a-file" / "artifacts", "rustc 1.0", std::nullopt, lib_args()).error(),
            "the artifact cache " + (env.home / "a-file" / "artifacts").string() + " cannot be opened: Not a directory");
  {
    ScopedEnv no_manifest("CARGO_MANIFEST_DIR", std::nullopt);
    EXPECT_EQ(ac::cache_key(env.artifacts, "rustc 1.0", std::nullopt, lib_args()).error(), "not a Cargo unit");
  }
  {
    ScopedEnv out_dir("OUT_DIR", (env.home / "no-such-dir").string());
    EXPECT_EQ(ac::cache_key(env.artifacts, "rustc 1.0", std::nullopt, lib_args()).error(), "OUT_DIR is unreadable");
  }
  EXPECT_EQ(ac::cache_key(env.artifacts, "rustc 1.0", std::nullopt, lib_args({"--extern", "bar=/no/libbar.rlib"})).error(),
            "dependency /no/libbar.rlib is unreadable: No such file or directory");
}

TEST(CacheKey, RegistryBinariesOtherThanBuildScriptsAreRefused) {
  KeyEnv env;
  ScopedEnv registry("CARGO_MANIFEST_DIR", (env.home / "cargo/registry/src/x/foo-1.0").string());
  auto bin = [](std::string name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--crate-name", name, "--crate-type", "bin", "-Cmetadata=a", "--out-dir", "o"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  EXPECT_TRUE(ac::cache_key(env.artifacts, "r", std::nullopt, bin("build_script_build", {})));
  EXPECT_EQ(ac::cache_key(env.artifacts, "r", std::nullopt, bin("foo", {})).error(),
            "dependency binaries other than build scripts are not cached");
  EXPECT_EQ(ac::cache_key(env.artifacts, "r", std::nullopt, lib_args({"--test"})).error(),
            "dependency binaries other than build scripts are not cached");
  // A registry library leaves the workspace out of its key.
  auto in_one = ac::cache_key(env.artifacts, "r", std::nullopt, lib_args());
  fs::create_directories(env.home / "elsewhere");
  auto old = fs::current_path();
  fs::current_path(env.home / "elsewhere");
  auto in_other = ac::cache_key(env.artifacts, "r", std::nullopt, lib_args());
  fs::current_path(old);
  ASSERT_TRUE(in_one && in_other);
  EXPECT_EQ(in_one->key, in_other->key);
  EXPECT_FALSE(in_one->workspace_unit);
}

TEST(CacheKey, ArgumentsThatOnlySpellTheSameThingGiveTheSameKey) {
  KeyEnv env;
  auto key_of = [&](std::vector<std::string> extra) {
    auto key = ac::cache_key(env.artifacts, "rustc 1.0", std::nullopt, lib_args(std::move(extra)));
    EXPECT_TRUE(key) << key.error();
    return key ? key->key : "";
  };
  struct Same {
    std::vector<std::string> a, b;
  } same[] = {
      {{"-C", "incremental=/a"}, {"-Cincremental=/b"}},
      {{"-C", "opt-level=2"}, {"-Copt-level=2"}},
      {{"--diagnostic-width=80"}, {"--diagnostic-width", "100"}},
      {{"-Zthreads=8"}, {}},
      {{"-L", "dependency=/a"}, {"-Ldependency=/b"}},
      {{"--emit", "link"}, {"--emit=link"}},
  };
  for (const auto& s : same) EXPECT_EQ(key_of(s.a), key_of(s.b)) << s.a.front();
  struct Differ {
    std::vector<std::string> a, b;
  } differ[] = {
      {{"-Z", "threads=8"}, {}},
      {{"-Copt-level=2"}, {"-Copt-level=3"}},
      {{"--cfg", "feature=\"a\""}, {"--cfg", "feature=\"b\""}},
      {{"--test"}, {}},
  };
  for (const auto& d : differ) EXPECT_NE(key_of(d.a), key_of(d.b)) << d.a.front();
  auto other_compiler = ac::cache_key(env.artifacts, "rustc 1.1", std::nullopt, lib_args());
  EXPECT_NE(other_compiler->key, key_of({}));
  {
    ScopedEnv version("CARGO_PKG_VERSION", "1.0.1");
    ScopedEnv home("CARGO_HOME", "/elsewhere");
    std::string with_version = key_of({});
    ScopedEnv home2("CARGO_HOME", "/other");
    EXPECT_EQ(with_version, key_of({}));  // CARGO_HOME is no unit variable
    ScopedEnv version2("CARGO_PKG_VERSION", "1.0.2");
    EXPECT_NE(with_version, key_of({}));
  }
}

TEST(CacheKey, LinkingAndTheObjectStage) {
  KeyEnv env;
  fs::path driver = env.home / "drv-1" / "zelko-driver";
  auto key_of = [&](std::vector<std::string> args, bool with_driver) {
    return ac::cache_key(env.artifacts, "r", with_driver ? std::optional(driver) : std::nullopt, args);
  };
  std::vector<std::string> bin = {"--crate-name", "foo", "--crate-type", "bin", "-Cmetadata=a", "--out-dir", "o"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto plain_bin = key_of(bin, false);
  EXPECT_TRUE(plain_bin->links);
  EXPECT_FALSE(plain_bin->object_key);
  EXPECT_TRUE(key_of(bin, true)->object_key);
  EXPECT_FALSE(key_of(with(bin, {"-Copt-level=2"}), true)->object_key);  // MIR inlining
  EXPECT_TRUE(key_of(with(bin, {"-Copt-level=2", "-Zinline-mir=no"}), true)->object_key);
  auto metadata_only = key_of(with(bin, {"--emit=dep-info,metadata"}), true);
  EXPECT_FALSE(metadata_only->links);
  EXPECT_FALSE(metadata_only->object_key);
  EXPECT_TRUE(key_of(with(lib_args(), {"--crate-type", "proc-macro"}), false)->links);
  EXPECT_FALSE(key_of(lib_args(), false)->links);
}

// --- Dependency identities ---

// An rmeta header of format 11 holding `svh` (16 little-endian bytes) at offset 24.
std::string rmeta_v11(const std::string& svh_le) {
  std::string header("rust\0\0\0\x0b", 8);
  header += std::string(16, '\x01');
  header += svh_le;
  return header + "rest of the metadata";
}

TEST(DependencyIdentity, InterfaceHashIsConfirmedByTheMetadataHeader) {
  TempDir dir;
  std::string le(16, '\0');
  le[0] = '\x1f';
  put(dir / "libfoo-1.rmeta", rmeta_v11(le));
  struct Case {
    std::string svh;
    std::optional<std::string> hash;
  } cases[] = {
      {" 1f \n", std::string(30, '0') + "1f"},
      {"+1F", std::string(30, '0') + "1f"},
      {"20", std::nullopt},                            // not what the metadata holds
      {std::string(33, '1'), std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const auto& c : cases) {
    put(dir / "libfoo-1.zelko-svh", c.svh);
    EXPECT_EQ(ac::dependency_interface_hash(dir / "libfoo-1.rlib"), c.hash) << c.svh;
  }
  put(dir / "libfoo-1.zelko-svh", "1f");
  EXPECT_TRUE(ac::dependency_interface_hash(dir / "libfoo-1.rmeta"));
  EXPECT_FALSE(ac::dependency_interface_hash(dir / "libfoo-1.so"));
  put(dir / "libfoo-1.rmeta", "rusx" + rmeta_v11(le).substr(4));
  EXPECT_FALSE(ac::dependency_interface_hash(dir / "libfoo-1.rlib"));
  // Older formats may hold the hash anywhere.
  std::string old("rust\0\0\0\x0a", 8);
  put(dir / "libfoo-1.rmeta", old + "xxxxxxxxxxxxxxxxxxxxxxxxxxx" + le + "tail");
  EXPECT_TRUE(ac::dependency_interface_hash(dir / "libfoo-1.rlib"));
}

TEST(DependencyIdentity, MemoAndLinkIdentities) {
  TempDir dir;
  fs::path artifacts = dir / "artifacts";
  put(dir / "liba.rlib", "a1");
  put(dir / "libb.rlib", "b1");
  put(dir / "c.so", "c1");
  EXPECT_EQ(ac::remembered_file_hash(artifacts, dir / "liba.rlib"), util::blake3_hex("a1"));
  // A remembered digest is taken as it reads, upper case too.
  auto stat = platform::stat_path(dir / "liba.rlib", true);
  std::string upper(64, 'A');
  put(ac::file_hash_memo_path(artifacts, *stat, dir / "liba.rlib"), upper);
  EXPECT_EQ(ac::remembered_file_hash(artifacts, dir / "liba.rlib"), upper);
  put(ac::file_hash_memo_path(artifacts, *stat, dir / "liba.rlib"), "short");
  EXPECT_EQ(ac::remembered_file_hash(artifacts, dir / "liba.rlib"), util::blake3_hex("a1"));

  // b was compiled against a; a against nothing.
  auto old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(ac::write_link_record(artifacts, {"--crate-name", "a", "--out-dir", dir.path().string()}), std::nullopt);
  EXPECT_EQ(ac::write_link_record(artifacts, {"--crate-name", "b", "--out-dir", dir.path().string(), "--extern",
                                              "a=liba.rlib", "--extern", "proc_macro"}),
            std::nullopt);
  fs::current_path(old);
  ac::IdentityMap known;
  auto b = ac::link_identity(artifacts, dir / "libb.rmeta", known);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 32u);
  EXPECT_EQ(ac::link_identity(artifacts, dir / "c.so", known), util::blake3_hex("c1"));

  // Rebuilding a changes b's link identity once both have fresh records, and
  // a touched rlib has no record until one is written again.
  auto b_record = ac::link_record_path(artifacts, *platform::stat_path(dir / "libb.rlib", true), dir / "libb.rlib");
  EXPECT_TRUE(ac::entry_rlib_is_under(artifacts, b_record));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  put(dir / "liba.rlib", "a2");
  ac::IdentityMap fresh;
  EXPECT_FALSE(ac::link_identity(artifacts, dir / "libb.rlib", fresh));
  fs::current_path(dir.path());
  ac::write_link_record(artifacts, {"--crate-name", "a", "--out-dir", dir.path().string()});
  fs::current_path(old);
  ac::IdentityMap again;
  auto b2 = ac::link_identity(artifacts, dir / "libb.rlib", again);
  ASSERT_TRUE(b2);
  EXPECT_NE(*b, *b2);

  put(dir / "libb.rlib", "b2");
  EXPECT_FALSE(ac::entry_rlib_is_under(artifacts, b_record));
  put(dir / "bad-record", "{\"rlib\": 5}");
  EXPECT_FALSE(ac::entry_rlib_is_under(artifacts, dir / "bad-record"));
}

// --- Unit inputs ---

TEST(DepInfo, EnvironmentNamesAndInputs) {
  TempDir dir;
  ac::CacheKey key;
  key.out_dir = dir / "out";
  key.stem = "foo-1";
  key.cwd = dir.path();
  key.workspace_unit = true;
  key.out_dir_env = (dir / "build" / "out").string();
  put(dir / "src/lib.rs", "");
  put(dir / "src/a b.rs", "");
  put(dir / "build/out/gen.rs", "");
  put(dir / "build/output.rs", "");
  auto start = util::now_unix_ns() + 1'000'000'000ull;
  auto inputs_of = [&](const std::string& text, std::uint64_t at) {
    put(dir / "out/foo-1.d", text);
    return ac::read_dep_info(key, at);
  };
  std::string absolute_out = (dir / "build/out/gen.rs").string();
  std::string sibling = (dir / "build/output.rs").string();
  auto read = inputs_of("# env-dep:FOO=bar\n# env-dep:FOO\n# env-dep:BAR\n# env-dep:\n\nout/foo-1.d: src/lib.rs src/a\\ b.rs " +
                            absolute_out + " " + sibling + " src/lib.rs\r\n\nsrc/lib.rs:\n",
                        start);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->env_deps, (std::vector<std::string>{"", "BAR", "FOO"}));
  // Inside OUT_DIR by path components: output.rs beside out/ is not.
  EXPECT_EQ(read->inputs, (std::vector<std::string>{sibling, "<OUT_DIR>/gen.rs", "src/a b.rs", "src/lib.rs"}));

  EXPECT_EQ(inputs_of("# env-dep:X\nsrc/lib.rs:\n", start).error(), "dep-info lists no inputs");
  key.workspace_unit = false;
  auto registry = inputs_of("# env-dep:X\nsrc/lib.rs:\n", start);
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->inputs.empty());
  key.workspace_unit = true;
  EXPECT_EQ(inputs_of("o: src/gone.rs\n", start).error(), "input src/gone.rs is unreadable: No such file or directory");
  EXPECT_EQ(inputs_of("o: src/lib.rs\n", 1).error(), "src/lib.rs changed during the compilation");
  fs::remove(dir / "out/foo-1.d");
  EXPECT_EQ(ac::read_dep_info(key, start).error(), "no dep-info: No such file or directory");
}

TEST(RewriteDirs, ReplacesStoredDirectoriesInOrder) {
  EXPECT_EQ(ac::rewrite_dirs("/a/out/x.d: /a/out/x.rs /b/o/g.rs", {{"/a/out", "/c/out"}, {"/b/o", "/d/o"}}),
            "/c/out/x.d: /c/out/x.rs /d/o/g.rs");
  EXPECT_EQ(ac::rewrite_dirs("aaa", {{"aa", "b"}, {"", "z"}}), "ba");
  EXPECT_EQ(ac::rewrite_dirs("x\xffy", {}), "x\xEF\xBF\xBDy");
}

TEST(Discard, RenamesOutOfSightThenRemoves) {
  TempDir dir;
  fs::path artifacts = dir / "artifacts";
  EXPECT_TRUE(ac::discard_entry(artifacts, artifacts / "e" / "none"));
  EXPECT_TRUE(fs::is_directory(artifacts / "tmp"));
  put(artifacts / "e" / "k" / "entry.json", "{}");
  EXPECT_TRUE(ac::discard_entry(artifacts, artifacts / "e" / "k"));
  EXPECT_FALSE(fs::exists(artifacts / "e" / "k"));
  EXPECT_TRUE(fs::is_empty(artifacts / "tmp"));
}

// --- Real compilations: a recording wrapper keeps what Cargo ran ---

struct Recorded {
  std::uint64_t start_ns = 0;
  fs::path cwd;
  std::vector<std::string> args;  // without the compiler's path
  std::vector<std::pair<std::string, std::string>> env;
};

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<Recorded> read_records(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<Recorded> out;
  for (const auto& path : names) {
    Recorded run;
    run.start_ns = std::stoull(path.filename().string().substr(0, path.filename().string().find('-')));
    std::string cwd = slurp(path / "cwd");
    run.cwd = cwd.substr(0, cwd.find('\n'));
    auto args = split_nul(slurp(path / "args"));
    run.args.assign(args.begin() + 1, args.end());
    for (const auto& entry : split_nul(slurp(path / "env"))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) run.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    out.push_back(std::move(run));
  }
  return out;
}

// Runs library calls as if inside the recorded wrapper process: its
// directory and Cargo's variables for the unit.
class Replay {
 public:
  explicit Replay(const Recorded& run) : old_cwd_(fs::current_path()) {
    for (const auto& name : platform::env_names_with_prefix("CARGO_")) saved_.emplace_back(name, util_getenv(name));
    saved_.emplace_back("OUT_DIR", util_getenv("OUT_DIR"));
    for (const auto& [name, _] : saved_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : run.env)
      if (name.rfind("CARGO_", 0) == 0 || name == "OUT_DIR" || name == "APP_FLAVOR") {
        ::setenv(name.c_str(), value.c_str(), 1);
        set_.push_back(name);
      }
    fs::current_path(run.cwd);
  }
  ~Replay() {
    for (const auto& name : set_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    fs::current_path(old_cwd_);
  }

 private:
  static std::optional<std::string> util_getenv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<std::string> set_;
};

// One real build of the cache workspace, recorded, shared by the tests below.
class RecordedBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::path recorder = dir() / "record.sh";
    put(recorder,
        "#!/bin/sh\n"
        "d=\"$RECORD_DIR/$(date +%s%N)-$$\"\nmkdir -p \"$d\"\npwd > \"$d/cwd\"\nenv -0 > \"$d/env\"\n"
        "printf '%s\\0' \"$@\" > \"$d/args\"\nexec \"$@\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write_cache_workspace(dir() / "ws", dir() / "home");
    auto command = cargo_in(dir() / "ws", {"build", "--offline"});
    command.set_env("RUSTC_WRAPPER", recorder.string());
    command.set_env("RECORD_DIR", (dir() / "runs").string());
    auto result = run(command);
    ASSERT_EQ(result.code, 0) << result.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static const fs::path& dir() { return dir_->path(); }

  void SetUp() override {
    fs::remove_all(artifacts());
    zelko_home_.emplace("ZELKO_HOME", (dir() / "home").string());
  }
  void TearDown() override { zelko_home_.reset(); }

  static fs::path artifacts() { return dir() / "artifacts"; }

  struct Unit {
    Recorded run;
    ac::CacheKey key;
  };
  // The recorded runs the cache takes, in build order, each with its link
  // record written as the wrapper does after a compilation.
  std::vector<Unit> units(std::map<std::string, std::string>* refused = nullptr) {
    std::vector<Unit> out;
    for (auto& run : read_records(dir() / "runs")) {
      Replay replay(run);
      auto key = ac::cache_key(artifacts(), "rustc identity", std::nullopt, run.args);
      if (!key) {
        if (refused) (*refused)[key.error()] += "|";
        continue;
      }
      ac::write_link_record(artifacts(), run.args);
      out.push_back({run, *key});
    }
    return out;
  }

  static std::string name_of(const Unit& unit) {
    for (const auto& [name, value] : unit.run.env)
      if (name == "CARGO_CRATE_NAME") return value;
    return "?";
  }

  static TempDir* dir_;
  std::optional<ScopedEnv> zelko_home_;
};
TempDir* RecordedBuild::dir_ = nullptr;

TEST_F(RecordedBuild, EveryUnitIsStoredAndRestoredWithItsBytesAndModes) {
  std::map<std::string, std::string> refused;
  auto all = units(&refused);
  // Cargo's own probes of the compiler are no units.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.begin()->first, "not a Cargo unit");
  std::multiset<std::pair<std::string, bool>> workspace;
  for (const auto& unit : all) workspace.emplace(name_of(unit), unit.key.workspace_unit);
  EXPECT_EQ(workspace, (std::multiset<std::pair<std::string, bool>>{{"app", true},
                                                                    {"build_script_build", true},
                                                                    {"build_script_main", false},
                                                                    {"gen", true},
                                                                    {"paste", false},
                                                                    {"typenum", false}}));
  std::map<fs::path, std::string> outputs;
  for (const auto& unit : all) {
    Replay replay(unit.run);
    auto stored = ac::store(unit.key, "warning: stored\n" + unit.key.out_dir.string(), unit.run.start_ns);
    ASSERT_TRUE(stored) << name_of(unit) << ": " << stored.error();
    for (const auto& name : {"lib" + unit.key.stem + ".rlib", "lib" + unit.key.stem + ".so", unit.key.stem})
      if (fs::exists(unit.key.out_dir / name)) outputs[unit.key.out_dir / name] = slurp(unit.key.out_dir / name);
  }
  for (const auto& [path, _] : outputs) fs::remove(path);

  for (const auto& unit : all) {
    Replay replay(unit.run);
    auto hit = ac::lookup(unit.key);
    ASSERT_TRUE(hit) << name_of(unit);
    EXPECT_EQ(hit->stderr_bytes, "warning: stored\n" + unit.key.out_dir.string());
  }
  for (const auto& [path, bytes] : outputs) {
    EXPECT_EQ(slurp(path), bytes) << path;
    bool binary = path.filename().string().find('.') == std::string::npos;
    if (binary) {
      EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << path;
    }
  }
  // The restored binary runs.
  auto app = std::find_if(outputs.begin(), outputs.end(),
                          [](const auto& o) { return o.first.filename().string().rfind("app-", 0) == 0; });
  ASSERT_NE(app, outputs.end());
  auto ran = run(platform::Command(app->first.string(), {}));
  EXPECT_EQ(ran.out, "7 hello plain\n");
}

TEST_F(RecordedBuild, DamagedEntriesAreDiscardedAndHealByTheNextStore) {
  auto all = units();
  auto lib = std::find_if(all.begin(), all.end(), [](const Unit& u) { return name_of(u) == "typenum"; });
  ASSERT_NE(lib, all.end());
  Replay replay(lib->run);
  auto entry_of = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(artifacts() / "e")) found.push_back(e.path());
    return found;
  };
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"a flipped byte", [](const fs::path& entry) {
         fs::path rlib;
         for (const auto& f : fs::directory_iterator(entry))
           if (f.path().extension() == ".rlib") rlib = f.path();
         std::string bytes = slurp(rlib);
         bytes[bytes.size() / 2] ^= 1;
         // The stored file may be a link to the output: write a new file.
         fs::remove(rlib);
         put(rlib, bytes);
       }},
      {"a truncated entry.json", [](const fs::path& entry) {
         std::string text = slurp(entry / "entry.json");
         put(entry / "entry.json", text.substr(0, text.size() / 2));
       }},
      {"a missing stored file", [](const fs::path& entry) { fs::remove(entry / "stderr"); }},
  };
  for (const auto& damage : damages) {
    ASSERT_TRUE(ac::store(lib->key, "", lib->run.start_ns)) << damage.what;
    auto entries = entry_of();
    ASSERT_EQ(entries.size(), 1u);
    damage.apply(entries.front());
    EXPECT_FALSE(ac::lookup(lib->key)) << damage.what;
    EXPECT_TRUE(entry_of().empty()) << damage.what;
    ASSERT_TRUE(ac::store(lib->key, "", lib->run.start_ns)) << damage.what;
    EXPECT_TRUE(ac::lookup(lib->key)) << damage.what;
    fs::remove_all(artifacts() / "e");
  }
}

TEST_F(RecordedBuild, ConcurrentStoresLeaveOneEntryAndKilledStoresNone) {
  auto all = units();
  auto app = std::find_if(all.begin(), all.end(), [](const Unit& u) { return name_of(u) == "app"; });
  ASSERT_NE(app, all.end());
  Replay replay(app->run);
  auto count = [&](const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  };
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(ac::store(app->key, "", app->run.start_ns) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count(artifacts() / "e"), 1);
  EXPECT_EQ(count(artifacts() / "tmp"), 0);
  EXPECT_TRUE(ac::lookup(app->key));

  // Killed at any point of a store, nothing half made is ever accepted.
  for (int delay_us : {0, 200, 500, 1000, 2000, 4000}) {
    fs::remove_all(artifacts() / "e");
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(ac::store(app->key, "", app->run.start_ns) ? 0 : 1);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A hit has verified every file it restored; a miss leaves no whole entry behind.
    bool hit = ac::lookup(app->key).has_value();
    int whole = 0;
    if (fs::exists(artifacts() / "e"))
      for (const auto& e : fs::directory_iterator(artifacts() / "e")) whole += fs::exists(e.path() / "entry.json");
    EXPECT_EQ(whole, hit ? 1 : 0) << delay_us;
  }
}

}  // namespace
