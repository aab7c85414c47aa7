// Compiler probes: the release kinds, and remembered answers keyed by the
// compiler file (a script standing in for rustc records each real run).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cache.hpp"
#include "platform/file_io.hpp"
#include "rustc_probe.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;
using rustc_probe::ReleaseKind;

TEST(RustcProbe, ReleaseKinds) {
  struct Case {
    std::string text;
    ReleaseKind kind;
  };
  const Case cases[] = {
      {"rustc 1.95.0\nbinary: rustc\nrelease: 1.95.0\n", ReleaseKind::StableOrBeta},
      {"rustc 1.96.0-beta.2\nrelease: 1.96.0-beta.2\r\n", ReleaseKind::StableOrBeta},
      {"rustc x\nrelease: 1.97.0-nightly\nrelease: 1.0.0\n", ReleaseKind::NightlyOrDev},
      {"release: 1.97.0-dev", ReleaseKind::NightlyOrDev},
      {"rustc x\nrelease:1.0\n", ReleaseKind::Undetermined},
      {"rustc x\n", ReleaseKind::Undetermined},
  };
  for (const auto& c : cases) EXPECT_EQ(rustc_probe::release_kind(c.text), c.kind) << c.text;
}

// The one reader of -vV lines: the release kind above and the session's host.
TEST(RustcProbe, VersionFields) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"rustc 1.95.0\nbinary: rustc\r\nhost: x86_64-unknown-linux-gnu\r\nrelease: 1", "host",
       "x86_64-unknown-linux-gnu"},
      {"rustc 1.95.0\nhost:x\n", "host", std::nullopt},
      {"rustc 1.95.0\nhosts: x\nhost: y\nhost: z", "host", "y"},
      {"release: \n", "release", ""},
      {"rustc 1.95.0\nrelease: 1.95.0", "release", "1.95.0"},
      {"", "host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rustc_probe::version_field(c.text, c.key), c.value) << c.text;
}

// A compiler stand-in that counts its runs in a file beside it.
fs::path fake_compiler(const fs::path& dir, const std::string& answer) {
  fs::path program = dir / "bin/rustc";
  fs::create_directories(program.parent_path());
  util::write_bytes(program, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\nprintf '" + answer + "'\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

std::size_t runs(const fs::path& dir) {
  auto text = platform::read_file(dir / "bin/runs");
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

TEST(RustcProbe, RemembersAnswersUntilTheCompilerFileChanges) {
  TempDir dir;
  fs::path memo = dir / "memo/rustc";
  fs::path rustc = fake_compiler(dir.path(), "rustc 9.9.9\\nrelease: 9.9.9\\n");
  EXPECT_EQ(rustc_probe::version_verbose(memo, rustc.string()), "rustc 9.9.9\nrelease: 9.9.9\n");
  EXPECT_EQ(rustc_probe::version_verbose(memo, rustc.string()), "rustc 9.9.9\nrelease: 9.9.9\n");
  EXPECT_EQ(runs(dir.path()), 1u);

  // Same size, new modification time: asked again.
  auto later = fs::last_write_time(rustc) + std::chrono::seconds(5);
  fs::last_write_time(rustc, later);
  EXPECT_TRUE(rustc_probe::version_verbose(memo, rustc.string()));
  EXPECT_EQ(runs(dir.path()), 2u);

  // An empty remembered answer counts as none.
  for (const auto& entry : fs::directory_iterator(memo)) util::write_bytes(entry.path(), "");
  EXPECT_TRUE(rustc_probe::version_verbose(memo, rustc.string()));
  EXPECT_EQ(runs(dir.path()), 3u);
}

TEST(RustcProbe, Failures) {
  TempDir dir;
  fs::path memo = dir / "memo";
  fs::path not_rustc = fake_compiler(dir / "a", "rustcx 1\\n");
  EXPECT_EQ(rustc_probe::version_verbose(memo, not_rustc.string()).error().message,
            not_rustc.string() + " -vV did not identify a Rust compiler");
  EXPECT_EQ(rustc_probe::version_verbose(memo, "no-such-compiler-xyz").error().message,
            "no-such-compiler-xyz is not on PATH");
  EXPECT_EQ(rustc_probe::sysroot(memo, not_rustc.string()).error().message,
            not_rustc.string() + " --print sysroot did not name a directory");
  auto missing = rustc_probe::run_probe(memo, (dir / "none/rustc").string(), "-vV");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("cannot inspect " + (dir / "none/rustc").string() + ": "));
}

TEST(RustcProbe, RealCompiler) {
  TempDir dir;
  auto text = rustc_probe::version_verbose(dir / "memo", "rustc");
  if (!text) GTEST_SKIP() << "no rustc on PATH";
  EXPECT_NE(rustc_probe::release_kind(*text), ReleaseKind::Undetermined);
  auto root = rustc_probe::sysroot(dir / "memo", "rustc");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(fs::is_directory(*root / "lib"));
  EXPECT_EQ(rustc_probe::binary_file_name("rustc", std::nullopt), "");
  auto bad = rustc_probe::binary_file_name("rustc", "no-such-target");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("rustc cannot name a binary for no-such-target: "))
      << bad.error().message;
}

TEST(SccacheStats, Names) {
  EXPECT_TRUE(cache::is_sccache("/usr/bin/sccache"));
  EXPECT_TRUE(cache::is_sccache("C/SCCACHE.EXE"));
  EXPECT_TRUE(cache::is_sccache("sccache-dist"));
  EXPECT_FALSE(cache::is_sccache("/usr/bin/cache"));
  EXPECT_FALSE(cache::is_sccache("/usr/bin/"));
}

TEST(SccacheStats, DeltaOfTwoSnapshots) {
  auto before = *util::parse_json(R"({"stats":{"compile_requests":4,"cache_hits":{"counts":{"Rust":1}},
      "cache_misses":{"counts":{"Rust":3}},"cache_writes":9,"not_cached":{"-":2,"gone":1},
      "cache_read_hit_duration":{"secs":1,"nanos":5}},"cache_size":100})");
  auto after = *util::parse_json(R"({"stats":{"compile_requests":10,"cache_hits":{"counts":{"Rust":5,"C":2}},
      "cache_misses":{"counts":{"Rust":3}},"cache_writes":2,"not_cached":{"-":5,"new":1},
      "cache_read_hit_duration":{"secs":2,"nanos":10},"cache_read_errors":1},
      "version":"0.4.0","cache_size":160,"max_cache_size":1000})");
  auto d = cache::sccache_delta(before, after);
  EXPECT_EQ(d["requests"], 6u);
  EXPECT_EQ(d["hits"], 6u);
  EXPECT_EQ(d["misses"], 0u);
  EXPECT_EQ(d["cacheable_requests"], 6u);
  EXPECT_EQ(d["writes"], 0u);  // went down: the server restarted
  EXPECT_EQ(d["errors"], 1u);
  EXPECT_EQ(util::json_compact(d["non_cacheable_reasons"]), R"({"-":3,"new":1})");
  EXPECT_EQ(d["lookup_time_ns"], 1'000'000'005u);
  EXPECT_EQ(d["write_bytes"], 60u);
  EXPECT_EQ(d["version"], "0.4.0");
  EXPECT_TRUE(d["unavailable"].at("write_bytes").is_null());

  auto same = cache::sccache_delta(after, after);
  EXPECT_EQ(same["hits"], 0u);
  EXPECT_TRUE(same["non_cacheable_reasons"].as_object().empty());
  EXPECT_EQ(same["write_bytes"], 0u);
  auto no_size = cache::sccache_delta(boost::json::object{}, after);
  EXPECT_TRUE(no_size["write_bytes"].is_null());
  EXPECT_EQ(no_size["unavailable"].at("write_bytes"), "sccache did not report a cache size for both snapshots");
}

TEST(SccacheStats, MissingProgram) {
  auto stats = cache::read_sccache_stats("/no/such/sccache");
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().message.starts_with("could not run /no/such/sccache: ")) << stats.error().message;
}

}  // namespace
