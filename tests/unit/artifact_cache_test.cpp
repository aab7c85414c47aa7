/*
 * Tests for the artifact cache. cache_key refuses some rustc runs, and arguments that spell the
 * same thing must give the same key. A dependency's interface hash must be confirmed by its rmeta
 * header. Also covered: file-hash memos and link records, dep-info parsing into unit inputs,
 * discarding entries, refusing bad entry names on lookup, and store/lookup round trips. The
 * RecordedBuild tests share one real offline cargo build whose RUSTC_WRAPPER script saves each
 * compiler run's directory, environment and arguments. From those records they rebuild keys, store
 * each unit, delete the outputs and restore them. Damaged entries, concurrent stores and killed
 * stores must never give a hit on a partial entry.
 */
#include "artifact_cache/artifact_cache.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "artifact_cache/discard.hpp"
#include "artifact_cache/entries.hpp"
#include "artifact_cache/identity.hpp"
#include "cache_fixture.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
namespace ac = artifact_cache;

// A failed read gives "<unreadable>", which no expected content equals.
std::string slurp(const fs::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

// Creates the parent directories first, and writes in binary mode so the bytes land as given.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// --- The unit key ---

std::vector<std::string> lib_args(std::vector<std::string> extra = {}) {
  // A library unit's arguments, with crate name, edition, source, crate type, metadata hash and
  // output directory; extra goes at the end.
  std::vector<std::string> args = {"--crate-name", "foo", "--edition=2021", "src/lib.rs", "--crate-type",
                                   "lib",          "-C",  "metadata=abc",   "--out-dir",  "target/deps"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A unit of a workspace in a temporary home, and the keys of its runs.
struct KeyEnv {
  TempDir home;
  fs::path artifacts = home / "artifacts";
  ac::UnitEnv unit;

  // Both the working directory and CARGO_MANIFEST_DIR are home/ws, outside any cargo/registry
  // directory.
  KeyEnv() {
    unit.cwd = home / "ws";
    unit.vars = {{"CARGO_MANIFEST_DIR", (home / "ws").string()}};
  }
  util::Result<ac::CacheKey> key(const std::optional<fs::path>& artifacts_dir, std::string_view identity,
                                 const std::optional<fs::path>& driver, const std::vector<std::string>& args) const {
    return key_in(unit, artifacts_dir, identity, driver, args);
  }
  util::Result<ac::CacheKey> key_in(const ac::UnitEnv& in, const std::optional<fs::path>& artifacts_dir,
                                    std::string_view identity, const std::optional<fs::path>& driver,
                                    const std::vector<std::string>& args) const {
    // The temporary home is passed as the last argument to every key.
    return ac::cache_key(artifacts_dir, identity, driver, args, in, home.path());
  }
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
      {{"--crate-name", "foo", "--out-dir", "o", "src/lib.rs"},
       "a compiler probe run by a build script, not a unit Cargo scheduled"},
      {{}, "a compiler probe run by a build script, not a unit Cargo scheduled"},
      {{"-C", "metadata=a", "--out-dir", "o"}, "no crate name"},
      {{"--crate-name", "foo", "-Cmetadata=a", "--out-dir"}, "no output directory"},
      {lib_args({"--crate-type", "lib,,rlib"}), "crate type  is not cached"},
      {lib_args({"--crate-type=staticlib"}), "crate type staticlib is not cached"},
  };
  // Each case's argument list must be refused with exactly its reason. An argument file is
  // refused, and so are native -L/-l and --print. A run without -C metadata counts as a probe.
  // Then come a missing crate name, a --out-dir with no value, an empty crate type between commas
  // (hence the double space), and staticlib.
  for (const auto& c : cases) {
    auto key = env.key(env.artifacts, "rustc 1.0", std::nullopt, c.args);
    ASSERT_FALSE(key) << c.reason;
    EXPECT_EQ(key.error().message, c.reason);
  }
  // With no artifacts directory the cache is off.
  EXPECT_EQ(env.key(std::nullopt, "rustc 1.0", std::nullopt, lib_args()).error().message, "the artifact cache is off");
  put(env.home / "a-file", "");
  // An artifacts path under a regular file fails to open with the system's error.
  EXPECT_EQ(
      env.key(env.home / "a-file" / "artifacts", "rustc 1.0", std::nullopt, lib_args()).error().message,
      "the artifact cache " + (env.home / "a-file" / "artifacts").string() + " cannot be opened: Not a directory");
  // Without CARGO_MANIFEST_DIR the run is not taken as a Cargo unit.
  ac::UnitEnv no_manifest = env.unit;
  no_manifest.vars.erase("CARGO_MANIFEST_DIR");
  EXPECT_EQ(env.key_in(no_manifest, env.artifacts, "rustc 1.0", std::nullopt, lib_args()).error().message,
            "not a Cargo unit");
  ac::UnitEnv gone_out_dir = env.unit;
  gone_out_dir.vars["OUT_DIR"] = (env.home / "no-such-dir").string();
  EXPECT_EQ(env.key_in(gone_out_dir, env.artifacts, "rustc 1.0", std::nullopt, lib_args()).error().message,
            "OUT_DIR is unreadable");
  // The working directory is itself a failed result, and its error message is passed through
  // unchanged.
  ac::UnitEnv no_cwd = env.unit;
  no_cwd.cwd = util::io_fail(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(env.key_in(no_cwd, env.artifacts, "rustc 1.0", std::nullopt, lib_args()).error().message,
            "No such file or directory");
  // A long option glued to a value is another option: the compiler rejects it.
  EXPECT_EQ(env.key(env.artifacts, "rustc 1.0", std::nullopt, {"--crate-name", "foo", "-Cmetadata=a", "--out-dirx"})
                .error()
                .message,
            "no output directory");
  // An --extern whose file is missing is refused, naming the path and the system error.
  EXPECT_EQ(
      env.key(env.artifacts, "rustc 1.0", std::nullopt, lib_args({"--extern", "bar=/no/libbar.rlib"})).error().message,
      "dependency /no/libbar.rlib is unreadable: No such file or directory");
}

// A manifest directory under cargo/registry/src makes the unit a registry one, for which the only
// binaries keyed are build scripts; --test on a library counts as such a binary too.
TEST(CacheKey, RegistryBinariesOtherThanBuildScriptsAreRefused) {
  KeyEnv env;
  env.unit.vars["CARGO_MANIFEST_DIR"] = (env.home / "cargo/registry/src/x/foo-1.0").string();
  auto bin = [](std::string name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--crate-name", name, "--crate-type", "bin", "-Cmetadata=a", "--out-dir", "o"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  EXPECT_TRUE(env.key(env.artifacts, "r", std::nullopt, bin("build_script_build", {})));
  EXPECT_EQ(env.key(env.artifacts, "r", std::nullopt, bin("foo", {})).error().message,
            "dependency binaries other than build scripts are not cached");
  EXPECT_EQ(env.key(env.artifacts, "r", std::nullopt, lib_args({"--test"})).error().message,
            "dependency binaries other than build scripts are not cached");
  // A registry library leaves the workspace out of its key.
  auto in_one = env.key(env.artifacts, "r", std::nullopt, lib_args());
  ac::UnitEnv elsewhere = env.unit;
  elsewhere.cwd = env.home / "elsewhere";
  auto in_other = env.key_in(elsewhere, env.artifacts, "r", std::nullopt, lib_args());
  ASSERT_TRUE(in_one && in_other);
  EXPECT_EQ(in_one->key, in_other->key);
  EXPECT_FALSE(in_one->workspace_unit);
}

// Pairs expected to give equal keys: split and glued -C and --emit, any incremental path or
// diagnostic width, a glued -Zthreads= against none, and any -L dependency= path.
TEST(CacheKey, ArgumentsThatOnlySpellTheSameThingGiveTheSameKey) {
  KeyEnv env;
  auto key_of = [&](std::vector<std::string> extra) {
    auto key = env.key(env.artifacts, "rustc 1.0", std::nullopt, lib_args(std::move(extra)));
    EXPECT_TRUE(key) << key.error().message;
    // A refused key gives "" so the comparisons still run after the non-fatal failure.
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
  // The compiler identity string is part of the key.
  auto other_compiler = env.key(env.artifacts, "rustc 1.1", std::nullopt, lib_args());
  EXPECT_NE(other_compiler->key, key_of({}));
  // CARGO_PKG_VERSION enters the key while CARGO_HOME does not, so only the version change at the
  // end alters it.
  env.unit.vars["CARGO_PKG_VERSION"] = "1.0.1";
  env.unit.vars["CARGO_HOME"] = "/elsewhere";
  std::string with_version = key_of({});
  env.unit.vars["CARGO_HOME"] = "/other";
  EXPECT_EQ(with_version, key_of({}));  // CARGO_HOME is no unit variable
  env.unit.vars["CARGO_PKG_VERSION"] = "1.0.2";
  EXPECT_NE(with_version, key_of({}));
}

// A binary links. It gets an object key only when a driver is given, and not with -Copt-level=2
// unless -Zinline-mir=no. Emitting only dep-info and metadata neither links nor gives an object
// key. A proc-macro links and a plain lib does not.
TEST(CacheKey, LinkingAndTheObjectStage) {
  KeyEnv env;
  fs::path driver = env.home / "drv-1" / "zelko-driver";
  auto key_of = [&](std::vector<std::string> args, bool with_driver) {
    return env.key(env.artifacts, "r", with_driver ? std::optional(driver) : std::nullopt, args);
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
  // The magic and format take 8 bytes and 16 filler bytes follow, which puts svh at offset 24.
  std::string header("rust\0\0\0\x0b", 8);
  header += std::string(16, '\x01');
  header += svh_le;
  return header + "rest of the metadata";
}

// The .zelko-svh text is read as hex that may have surrounding whitespace, a leading '+' and upper
// case. It may be at most 32 digits, left-padded with zeros to 32. The result counts only if it
// equals the header's little-endian svh, here 0x1f. Thirty-three digits, an empty text, a bare
// '+', a non-hex digit or a differing value all give nullopt.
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
      {"20", std::nullopt},  // not what the metadata holds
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
  // Asking by the .rmeta path works as well as by .rlib, both resolving to libfoo-1; a .so has no
  // interface hash.
  EXPECT_TRUE(ac::dependency_interface_hash(dir / "libfoo-1.rmeta"));
  EXPECT_FALSE(ac::dependency_interface_hash(dir / "libfoo-1.so"));
  // A header whose magic is wrong is not confirmed.
  put(dir / "libfoo-1.rmeta", "rusx" + rmeta_v11(le).substr(4));
  EXPECT_FALSE(ac::dependency_interface_hash(dir / "libfoo-1.rlib"));
  // Older formats may hold the hash anywhere.
  std::string old("rust\0\0\0\x0a", 8);
  put(dir / "libfoo-1.rmeta", old + "xxxxxxxxxxxxxxxxxxxxxxxxxxx" + le + "tail");
  EXPECT_TRUE(ac::dependency_interface_hash(dir / "libfoo-1.rlib"));
}

// remembered_file_hash is the BLAKE3 hex of the file unless the memo beside its stat holds 64
// characters, which are taken as they stand. A short memo is ignored and the hash recomputed.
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

  // b was compiled against a; a against nothing. Their runs were in `dir`.
  ac::UnitEnv env;
  env.cwd = dir.path();
  // Link records for a, then for b, which names a by a path relative to cwd and also names
  // proc_macro with no path.
  EXPECT_TRUE(ac::write_link_record(artifacts, {"--crate-name", "a", "--out-dir", dir.path().string()}, env));
  EXPECT_TRUE(ac::write_link_record(
      artifacts,
      {"--crate-name", "b", "--out-dir", dir.path().string(), "--extern", "a=liba.rlib", "--extern", "proc_macro"},
      env));
  ac::IdentityMap known;
  // b's link identity comes from its record and is 32 characters; c.so has no record, so its
  // identity is the file's own BLAKE3 hex.
  auto b = ac::link_identity(artifacts, dir / "libb.rmeta", known);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 32u);
  EXPECT_EQ(ac::link_identity(artifacts, dir / "c.so", known), util::blake3_hex("c1"));

  // Rebuilding a changes b's link identity once both have fresh records, and
  // a touched rlib has no record until one is written again.
  auto b_record = ac::link_record_path(artifacts, *platform::stat_path(dir / "libb.rlib", true), dir / "libb.rlib");
  EXPECT_TRUE(ac::entry_rlib_is_under(artifacts, b_record));
  // The sleep gives a's rewrite a modification time later than the records written before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  put(dir / "liba.rlib", "a2");
  // Each lookup below gets a new, empty IdentityMap.
  ac::IdentityMap fresh;
  // With a rebuilt but its record stale, b's link identity is missing until a's record is written
  // again, and the new one differs from the first.
  EXPECT_FALSE(ac::link_identity(artifacts, dir / "libb.rlib", fresh));
  EXPECT_TRUE(ac::write_link_record(artifacts, {"--crate-name", "a", "--out-dir", dir.path().string()}, env));
  ac::IdentityMap again;
  auto b2 = ac::link_identity(artifacts, dir / "libb.rlib", again);
  ASSERT_TRUE(b2);
  EXPECT_NE(*b, *b2);

  // Rewriting b's rlib makes its old record no longer match it; a record whose rlib field is not a
  // string never matches.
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
  // Inputs must be older than `at`. One second ahead of now keeps files written here older, while
  // `at` = 1 makes src/lib.rs look changed during the compilation.
  auto start = util::now_unix_ns() + 1'000'000'000ull;
  auto inputs_of = [&](const std::string& text, std::uint64_t at) -> util::Result<ac::UnitInputs> {
    put(dir / "out/foo-1.d", text);
    auto read = ac::read_dep_info(ac::dep_info_file(key));
    if (!read) return util::fail(read.error());
    return ac::unit_inputs(*read, key, at);
  };
  std::string absolute_out = (dir / "build/out/gen.rs").string();
  std::string sibling = (dir / "build/output.rs").string();
  auto read =
      inputs_of("# env-dep:FOO=bar\n# env-dep:FOO\n# env-dep:BAR\n# env-dep:\n\nout/foo-1.d: src/lib.rs src/a\\ b.rs " +
                    absolute_out + " " + sibling + " src/lib.rs\r\n\nsrc/lib.rs:\n",
                start);
  ASSERT_TRUE(read) << read.error().message;
  // unit_inputs keeps each name once, sorted: "", BAR, FOO.
  EXPECT_EQ(read->env_deps, (std::vector<std::string>{"", "BAR", "FOO"}));
  // The one reading keeps what the event shows too: each value, in the file's order.
  auto parsed = ac::read_dep_info(ac::dep_info_file(key));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->env_deps.size(), 4u);
  EXPECT_EQ(parsed->env_deps[0].value, "bar");
  EXPECT_EQ(parsed->env_deps[1].value, std::nullopt);
  ASSERT_TRUE(parsed->inputs);
  EXPECT_EQ(parsed->inputs->size(), 5u);  // the first rule's, not those of the bare "src/lib.rs:"
  // Inside OUT_DIR by path components: output.rs beside out/ is not.
  EXPECT_EQ(read->inputs, (std::vector<std::string>{sibling, "<OUT_DIR>/gen.rs", "src/a b.rs", "src/lib.rs"}));

  // A workspace unit whose dep-info lists no inputs is refused; a registry unit, set next, gets an
  // empty list instead.
  EXPECT_EQ(inputs_of("# env-dep:X\nsrc/lib.rs:\n", start).error().message, "dep-info lists no inputs");
  key.workspace_unit = false;
  auto registry = inputs_of("# env-dep:X\nsrc/lib.rs:\n", start);
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->inputs.empty());
  key.workspace_unit = true;
  EXPECT_EQ(inputs_of("o: src/gone.rs\n", start).error().message,
            "input src/gone.rs is unreadable: No such file or directory");
  EXPECT_EQ(inputs_of("o: src/lib.rs\n", 1).error().message, "src/lib.rs changed during the compilation");
  // A byte that is not UTF-8 in the dep-info fails the read with the illegal byte sequence error.
  EXPECT_EQ(inputs_of("o: src/lib.rs \xff\n", start).error().message,
            "no dep-info: " + util::error_text(std::make_error_code(std::errc::illegal_byte_sequence)));
  fs::remove(dir / "out/foo-1.d");
  EXPECT_EQ(ac::read_dep_info(ac::dep_info_file(key)).error().message, "no dep-info: No such file or directory");
}

TEST(RewriteDirs, ReplacesStoredDirectoriesInOrder) {
  // The pairs apply in order. In "aaa", "aa" is replaced once, left to right, giving "ba", and an
  // empty `from` changes nothing. A byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(ac::rewrite_dirs("/a/out/x.d: /a/out/x.rs /b/o/g.rs", {{"/a/out", "/c/out"}, {"/b/o", "/d/o"}}),
            "/c/out/x.d: /c/out/x.rs /d/o/g.rs");
  EXPECT_EQ(ac::rewrite_dirs("aaa", {{"aa", "b"}, {"", "z"}}), "ba");
  EXPECT_EQ(ac::rewrite_dirs("x\xffy", {}), "x\xEF\xBF\xBDy");
}

TEST(Discard, RenamesOutOfSightThenRemoves) {
  TempDir dir;
  fs::path artifacts = dir / "artifacts";
  // Discarding an entry that does not exist succeeds and still creates tmp.
  EXPECT_TRUE(ac::discard_entry(artifacts, artifacts / "e" / "none"));
  EXPECT_TRUE(fs::is_directory(artifacts / "tmp"));
  put(artifacts / "e" / "k" / "entry.json", "{}");
  // An existing entry is renamed into tmp and removed from there, so e/k is gone and tmp ends
  // empty.
  EXPECT_TRUE(ac::discard_entry(artifacts, artifacts / "e" / "k"));
  EXPECT_FALSE(fs::exists(artifacts / "e" / "k"));
  EXPECT_TRUE(fs::is_empty(artifacts / "tmp"));
}

// --- Entry names ---

// One library stored by hand: its rlib and dep-info in an output directory,
// and a file of the user's beside that directory.
struct HandStored {
  TempDir dir;
  ac::CacheKey key;
  ac::UnitEnv env;
  fs::path victim = dir / "work" / "victim";

  // The entry key is 32 'a's, and the output directory holds libfoo-1.rlib and a dep-info naming
  // it. The victim file has 0600 permissions; the tests compare its content, inode and mode
  // afterwards.
  HandStored() {
    key.artifacts_dir = dir / "artifacts";
    key.key = std::string(32, 'a');
    key.cwd = dir / "work";
    key.out_dir = key.cwd / "out";
    key.stem = "foo-1";
    put(key.out_dir / "libfoo-1.rlib", "rlib bytes");
    put(key.out_dir / "foo-1.d", (key.out_dir / "libfoo-1.rlib").string() + ": src/lib.rs\n");
    put(victim, "secret");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Reads the dep-info and stores with no stderr and a start time of 0.
  bool store() {
    auto dep_info = ac::read_dep_info(ac::dep_info_file(key));
    return dep_info && ac::store(key, *dep_info, "", 0, env).has_value();
  }
  // The first directory under e, or an empty path if there is none; these tests store only one
  // entry.
  fs::path entry() const {
    for (const auto& e : fs::directory_iterator(key.artifacts_dir / "e")) return e.path();
    return {};
  }
  std::uint64_t victim_inode() const { return platform::file_identity(victim)->index; }
};

TEST(EntryNames, ANameThatIsNoPlainFileNameMakesTheEntryBad) {
  using Edit = std::function<void(boost::json::object&, const HandStored&)>;
  // The edit lists `name` in files and hashes with the hash of stored_bytes, so only the name is
  // wrong. An empty name stands for the victim's absolute path. With `planted`, the bytes are also
  // written into the entry under that name.
  auto name_with = [](std::string name, std::string stored_bytes, bool planted) -> Edit {
    return [=](boost::json::object& entry, const HandStored& unit) {
      std::string listed = name.empty() ? unit.victim.string() : name;
      if (planted) put(unit.entry() / listed, stored_bytes);
      entry["files"].as_array().emplace_back(listed);
      entry["hashes"].as_object()[listed] = util::blake3_hex(stored_bytes);
    };
  };
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"a name leading out of the output directory", name_with("../victim", "evil", true)},
      {"an absolute name (the user's own file, re-created)", name_with("", "secret", false)},
      {"a name with a directory in it", name_with("sub/libfoo-1.rlib", "evil", true)},
      {"an empty name",
       [](boost::json::object& entry, const HandStored&) {
         entry["files"].as_array().emplace_back("");
         entry["hashes"].as_object()[""] = util::blake3_hex("");
       }},
      {"a bad name among the hashes only",
       [](boost::json::object& entry, const HandStored&) {
         entry["hashes"].as_object()["../victim"] = util::blake3_hex("evil");
       }},
      {"a bad name among the executables only",
       [](boost::json::object& entry, const HandStored&) { entry["executable"].as_array().emplace_back("../victim"); }},
      {"a file name that is no text",
       [](boost::json::object& entry, const HandStored&) { entry["files"].as_array().emplace_back(5); }},
  };
  // For each case: store, edit entry.json, and delete the output. The lookup must then miss and
  // discard the entry. The victim's content, inode and mode must stay the same, and no sub
  // directory may appear in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandStored unit;
    auto inode = unit.victim_inode();
    ASSERT_TRUE(unit.store());
    fs::path entry_json = unit.entry() / "entry.json";
    auto entry = util::read_json_file(entry_json);
    ASSERT_TRUE(entry);
    c.edit(entry->as_object(), unit);
    ASSERT_TRUE(util::write_json(entry_json, *entry));
    // Deleting the output makes the lookup try to restore from the edited entry.
    fs::remove(unit.key.out_dir / "libfoo-1.rlib");

    EXPECT_FALSE(ac::lookup(unit.key, unit.env));
    EXPECT_FALSE(fs::exists(entry_json));  // discarded, so that the next store replaces it
    EXPECT_EQ(slurp(unit.victim), "secret");
    EXPECT_EQ(unit.victim_inode(), inode);
    EXPECT_EQ(fs::status(unit.victim).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(unit.key.out_dir / "sub"));
  }
}

// A symbolic link planted where the rlib goes is replaced by a regular file with the stored bytes;
// the victim it pointed at is not written through.
TEST(EntryNames, ARestoreReplacesALinkPlantedAtItsDestination) {
  HandStored unit;
  ASSERT_TRUE(unit.store());
  fs::remove(unit.key.out_dir / "libfoo-1.rlib");
  fs::create_symlink(unit.victim, unit.key.out_dir / "libfoo-1.rlib");
  ASSERT_TRUE(ac::lookup(unit.key, unit.env));
  EXPECT_EQ(slurp(unit.victim), "secret");
  EXPECT_FALSE(fs::is_symlink(unit.key.out_dir / "libfoo-1.rlib"));
  EXPECT_EQ(slurp(unit.key.out_dir / "libfoo-1.rlib"), "rlib bytes");
}

TEST(EntryNames, AnEntryBeingRemovedIsAMissAndIsLeftToItsRemover) {
  HandStored unit;
  ASSERT_TRUE(unit.store());
  fs::remove(unit.key.out_dir / "libfoo-1.rlib");
  {
    // A collection holds the record exclusively while it removes the entry.
    auto removing = util::try_lock_existing(unit.entry() / "entry.json", platform::LockMode::Exclusive);
    // While the lock is held, the lookup misses without discarding the entry and without restoring
    // the rlib; once it is released, the same lookup hits.
    ASSERT_TRUE(removing && std::holds_alternative<util::LockFile>(*removing));
    EXPECT_FALSE(ac::lookup(unit.key, unit.env));
    EXPECT_TRUE(fs::exists(unit.entry() / "entry.json"));
    EXPECT_FALSE(fs::exists(unit.key.out_dir / "libfoo-1.rlib"));
  }
  EXPECT_TRUE(ac::lookup(unit.key, unit.env));
  EXPECT_EQ(slurp(unit.key.out_dir / "libfoo-1.rlib"), "rlib bytes");
}

// With e a regular file, the store fails at its last step, and the staging directory under tmp is
// still cleaned up.
TEST(Store, AStoreThatFailsLateLeavesNoStagingBehind) {
  HandStored unit;
  put(unit.key.artifacts_dir / "e", "a file where the entries go");
  EXPECT_FALSE(unit.store());
  EXPECT_TRUE(fs::is_empty(unit.key.artifacts_dir / "tmp"));
}

// --- Real compilations: a recording wrapper keeps what Cargo ran ---

struct Recorded {
  std::uint64_t start_ns = 0;
  fs::path cwd;
  std::vector<std::string> args;  // without the compiler's path
  std::vector<std::pair<std::string, std::string>> env;
};

// Splits on NUL. A trailing NUL yields no empty last field, so "a\0b\0" gives {"a", "b"}; an empty
// field between two NULs is kept.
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

// Record directories are sorted by name, which starts with the start time; start_ns is the digits
// before '-'.
std::vector<Recorded> read_records(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<Recorded> out;
  for (const auto& path : names) {
    Recorded run;
    run.start_ns = std::stoull(path.filename().string().substr(0, path.filename().string().find('-')));
    std::string cwd = slurp(path / "cwd");
    // pwd wrote one line; only its first line is kept as the directory.
    run.cwd = cwd.substr(0, cwd.find('\n'));
    auto args = split_nul(slurp(path / "args"));
    // The wrapper's first argument is the compiler path, which is dropped.
    run.args.assign(args.begin() + 1, args.end());
    for (const auto& entry : split_nul(slurp(path / "env"))) {
      auto eq = entry.find('=');
      // Each variable is split at its first '=', so a value may contain '='; an entry with no '='
      // is skipped.
      if (eq != std::string::npos) run.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    out.push_back(std::move(run));
  }
  return out;
}

// The environment the recorded wrapper process ran in: its directory and
// every variable Cargo gave it.
ac::UnitEnv unit_env_of(const Recorded& run) {
  ac::UnitEnv env;
  env.cwd = run.cwd;
  for (const auto& [name, value] : run.env) env.vars.emplace(name, value);
  return env;
}

// The unit's dep-info as the wrapper reads it after the compile, and the store.
util::Result<void> store_unit(const ac::CacheKey& key, std::string_view stderr_bytes, std::uint64_t start_ns,
                              const ac::UnitEnv& env) {
  // A missing or unreadable dep-info fails before anything is stored.
  auto dep_info = ac::read_dep_info(ac::dep_info_file(key));
  if (!dep_info) return util::fail(dep_info.error());
  return ac::store(key, *dep_info, stderr_bytes, start_ns, env);
}

// One real build of the cache workspace, recorded, shared by the tests below.
class RecordedBuild : public ::testing::Test {
 protected:
  // The recorder script makes $RECORD_DIR/<nanoseconds>-<pid> for each compiler run. It saves pwd,
  // the NUL-separated environment and arguments there, then execs the real command. The workspace
  // is built once, offline, for the whole suite; the TempDir lives on the heap until
  // TearDownTestSuite.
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

  // Each test starts with no artifacts directory; the build outputs and records stay shared.
  void SetUp() override { fs::remove_all(artifacts()); }

  static fs::path artifacts() { return dir() / "artifacts"; }
  static fs::path home() { return dir() / "home"; }

  struct Unit {
    Recorded run;
    ac::UnitEnv env;
    ac::CacheKey key;
  };
  // The recorded runs the cache takes, in build order, each with its link
  // record written as the wrapper does after a compilation.
  std::vector<Unit> units(std::map<std::string, std::string>* refused = nullptr) {
    std::vector<Unit> out;
    for (auto& run : read_records(dir() / "runs")) {
      auto env = unit_env_of(run);
      // Keys use a fixed compiler identity string and no driver.
      auto key = ac::cache_key(artifacts(), "rustc identity", std::nullopt, run.args, env, home());
      if (!key) {
        // Each refusal message maps to one '|' per refused run, so the map's keys are the distinct
        // reasons.
        if (refused) (*refused)[key.error().message] += "|";
        continue;
      }
      EXPECT_TRUE(ac::write_link_record(artifacts(), run.args, env));
      out.push_back({run, std::move(env), *key});
    }
    return out;
  }

  // The crate name from the recorded environment, or "?" when it is absent.
  static std::string name_of(const Unit& unit) {
    for (const auto& [name, value] : unit.run.env)
      if (name == "CARGO_CRATE_NAME") return value;
    return "?";
  }

  static TempDir* dir_;
};
TempDir* RecordedBuild::dir_ = nullptr;

TEST_F(RecordedBuild, EveryUnitIsStoredAndRestoredWithItsBytesAndModes) {
  std::map<std::string, std::string> refused;
  auto all = units(&refused);
  // Cargo's own probes of the compiler are no units.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.begin()->first, "not a Cargo unit");
  // The units kept, paired with whether each is a workspace unit; registry dependencies are false.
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
    // Stderr ends with the unit's own output directory, so each hit below must return its own
    // unit's bytes.
    auto stored = store_unit(unit.key, "warning: stored\n" + unit.key.out_dir.string(), unit.run.start_ns, unit.env);
    ASSERT_TRUE(stored) << name_of(unit) << ": " << stored.error().message;
    // The outputs are the library rlib, the .so and the bare stem, a binary. Those that exist are
    // saved and then deleted, so every lookup must restore them.
    for (const auto& name : {"lib" + unit.key.stem + ".rlib", "lib" + unit.key.stem + ".so", unit.key.stem})
      if (fs::exists(unit.key.out_dir / name)) outputs[unit.key.out_dir / name] = slurp(unit.key.out_dir / name);
  }
  for (const auto& [path, _] : outputs) fs::remove(path);

  for (const auto& unit : all) {
    auto hit = ac::lookup(unit.key, unit.env);
    ASSERT_TRUE(hit) << name_of(unit);
    EXPECT_EQ(hit->stderr_bytes, "warning: stored\n" + unit.key.out_dir.string());
  }
  for (const auto& [path, bytes] : outputs) {
    EXPECT_EQ(slurp(path), bytes) << path;
    // A file name with no dot is taken as a binary and must keep the owner's execute bit.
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
  // typenum is a registry library from the recorded build.
  auto lib = std::find_if(all.begin(), all.end(), [](const Unit& u) { return name_of(u) == "typenum"; });
  ASSERT_NE(lib, all.end());
  auto entry_of = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(artifacts() / "e")) found.push_back(e.path());
    return found;
  };
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"a flipped byte",
       [](const fs::path& entry) {
         fs::path rlib;
         for (const auto& f : fs::directory_iterator(entry))
           if (f.path().extension() == ".rlib") rlib = f.path();
         std::string bytes = slurp(rlib);
         bytes[bytes.size() / 2] ^= 1;
         // The stored file may be a link to the output: write a new file.
         fs::remove(rlib);
         put(rlib, bytes);
       }},
      {"a truncated entry.json",
       [](const fs::path& entry) {
         std::string text = slurp(entry / "entry.json");
         put(entry / "entry.json", text.substr(0, text.size() / 2));
       }},
      {"a missing stored file", [](const fs::path& entry) { fs::remove(entry / "stderr"); }},
  };
  // For each damage: store, damage the single entry, and check that the lookup misses and removes
  // it. The next store must heal it into a hit, and e is cleared before the next damage.
  for (const auto& damage : damages) {
    ASSERT_TRUE(store_unit(lib->key, "", lib->run.start_ns, lib->env)) << damage.what;
    auto entries = entry_of();
    ASSERT_EQ(entries.size(), 1u);
    damage.apply(entries.front());
    EXPECT_FALSE(ac::lookup(lib->key, lib->env)) << damage.what;
    EXPECT_TRUE(entry_of().empty()) << damage.what;
    ASSERT_TRUE(store_unit(lib->key, "", lib->run.start_ns, lib->env)) << damage.what;
    EXPECT_TRUE(ac::lookup(lib->key, lib->env)) << damage.what;
    fs::remove_all(artifacts() / "e");
  }
}

// A library restored by the kernel's copy: a small one, and one large enough
// to be hashed beside the copy. An entry whose library lost a bit is never
// restored, whichever of the two paths it takes, and nothing is left at its
// destination.
TEST(Restore, CopiesEveryByteAndRefusesAFlippedOne) {
  // Two sizes, 100 bytes and 3 MiB + 17. Each is stored intact and with one bit of the stored
  // rlib's last byte flipped.
  for (std::size_t size : {std::size_t{100}, (std::size_t{3} << 20) + 17}) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (flip ? " flipped" : " intact"));
      TempDir dir;
      std::string bytes(size, '\0');
      // Fills the library with a varied byte pattern so that a flipped bit changes its content.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      put(dir / "out/libbig-1.rlib", bytes);
      put(dir / "out/big-1.d", "out/libbig-1.rlib: /src/lib.rs\n");
      ac::CacheKey key;
      key.artifacts_dir = dir / "artifacts";
      key.key = std::string(32, 'b');
      key.out_dir = dir / "out";
      key.stem = "big-1";
      key.cwd = dir.path();
      ac::UnitEnv env;
      env.cwd = dir.path();
      ASSERT_TRUE(store_unit(key, "", 0, env));
      fs::remove(key.out_dir / "libbig-1.rlib");
      if (flip) {
        fs::path stored;
        // The stored rlib is found by walking the whole entry tree.
        for (const auto& entry : fs::recursive_directory_iterator(key.artifacts_dir / "e"))
          if (entry.path().extension() == ".rlib") stored = entry.path();
        std::string damaged = slurp(stored);
        damaged[size - 1] ^= 0x10;
        fs::remove(stored);
        put(stored, damaged);
      }
      auto hit = ac::lookup(key, env);
      // Only the intact entry hits; a flipped one misses and leaves no file at the destination.
      EXPECT_EQ(hit.has_value(), !flip);
      if (flip) {
        EXPECT_FALSE(fs::exists(key.out_dir / "libbig-1.rlib"));
      } else {
        EXPECT_TRUE(slurp(key.out_dir / "libbig-1.rlib") == bytes);
      }
    }
  }
}

TEST_F(RecordedBuild, ConcurrentStoresLeaveOneEntryAndKilledStoresNone) {
  auto all = units();
  auto app = std::find_if(all.begin(), all.end(), [](const Unit& u) { return name_of(u) == "app"; });
  ASSERT_NE(app, all.end());
  auto count = [&](const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  };
  std::vector<pid_t> children;
  // Eight forked children store the same key at once. Each exits through _exit with 0 on success,
  // so the child skips the parent's exit handlers.
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(store_unit(app->key, "", app->run.start_ns, app->env) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All stores succeed, one entry remains, no staging is left, and it hits.
  EXPECT_EQ(count(artifacts() / "e"), 1);
  EXPECT_EQ(count(artifacts() / "tmp"), 0);
  EXPECT_TRUE(ac::lookup(app->key, app->env));

  // Killed at any point of a store, nothing half made is ever accepted.
  for (int delay_us : {0, 200, 500, 1000, 2000, 4000}) {
    // Each round starts with no entries and kills a store after a delay between 0 and 4 ms.
    fs::remove_all(artifacts() / "e");
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(store_unit(app->key, "", app->run.start_ns, app->env) ? 0 : 1);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A hit has verified every file it restored; a miss leaves no whole entry behind.
    bool hit = ac::lookup(app->key, app->env).has_value();
    int whole = 0;
    if (fs::exists(artifacts() / "e"))
      for (const auto& e : fs::directory_iterator(artifacts() / "e")) whole += fs::exists(e.path() / "entry.json");
    // A directory with entry.json counts as a whole entry. There must be exactly one when the
    // lookup hits and none when it misses.
    EXPECT_EQ(whole, hit ? 1 : 0) << delay_us;
  }
}

}  // namespace
