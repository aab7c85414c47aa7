// Compiler command lines and wrapper events read back as units: the argument
// scan, the facts of a unit, the fingerprint and identities, the loader's
// counts, and events damaged in every member.

#include <functional>

#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "analyze/compile_args.hpp"
#include "analyze/compile_events.hpp"
#include "util/sha256.hpp"

namespace {

using namespace testing_support;
using analyze::CompileArgs;
using boost::json::value;
using store::ExternRef;
using store::Unit;

// Sixteen hex digits, the hash length the stem and build-directory parsing expect.
const std::string kHash = "0123456789abcdef";

// Redacts paths under /ws as $WORKSPACE, which the redaction expectations below rely on.
util::RedactionRules ws_rules() { return {{"/ws", "$WORKSPACE"}}; }

struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  // Runs the expectations of one row against the scanned arguments.
  std::function<void(const CompileArgs&)> check;
};

TEST(CompileArgs, ScanTable) {
  using V = std::vector<std::string>;
  using M = std::map<std::string, std::string>;
  std::vector<ArgCase> cases = {
      {"codegen attached and separate, profile keys kept in both",
       {"-Copt-level=3", "-C", "debuginfo=2", "-C", "opt-level=1"},
       [](const CompileArgs& a) {
         // The codegen map keeps the last value per key (opt-level 3 is replaced by 1), while
         // `profile_flags` keeps every setting in order.
         EXPECT_EQ(a.codegen, (M{{"debuginfo", "2"}, {"opt-level", "1"}}));
         EXPECT_EQ(a.profile_flags, (V{"opt-level=3", "debuginfo=2", "opt-level=1"}));
         EXPECT_TRUE(a.rustflags.empty());
       }},
      {"incremental attached or separate: a flag, never its directory",
       {"-Cincremental=/t/inc/a", "-C", "incremental=/t/inc/b"},
       [](const CompileArgs& a) {
         EXPECT_TRUE(a.incremental);
         // The incremental directory becomes "on", so where incremental data is stored never
         // changes the profile.
         EXPECT_EQ(a.profile_flags, (V{"incremental=on", "incremental=on"}));
         EXPECT_TRUE(a.codegen.empty());
         EXPECT_TRUE(a.rustflags.empty());
       }},
      {"extern names, stems and metadata-only files",
       {"--extern", "priv:noprelude:serde=/t/deps/libserde-0123456789abcdef.rmeta", "--extern", "lonely",
        "--extern=bar=/t/deps/libbar-1111111111111111.rlib", "--extern", "x=/"},
       [](const CompileArgs& a) {
         // `priv:` and `noprelude:` are dropped from the name, and the stem is the file name
         // without `lib` and extension. `.rmeta` marks metadata only, "lonely" without '=' is
         // dropped, and "x=/" keeps an empty stem.
         EXPECT_EQ(a.externs, (std::vector<ExternRef>{{"serde", "serde-0123456789abcdef", true},
                                                      {"bar", "bar-1111111111111111", false},
                                                      {"x", "", false}}));
       }},
      {"the later linker wins: link-arg then -C linker",
       {"-C", "link-arg=-Wl,-O1 -fuse-ld=mold", "-C", "linker=/usr/bin/clang"},
       [](const CompileArgs& a) {
         // The basename of the later linker choice wins, whether it comes from `-fuse-ld` in a
         // link argument or from `-C linker`.
         EXPECT_EQ(a.linker, "clang");
         EXPECT_EQ(a.rustflags, (V{"-C link-arg=-Wl,-O1 -fuse-ld=mold", "-C linker=/usr/bin/clang"}));
       }},
      {"the later linker wins: -C linker then link-args",
       {"-C", "linker=cc", "-C", "link-args=-fuse-ld=lld"},
       [](const CompileArgs& a) { EXPECT_EQ(a.linker, "lld"); }},
      {"-Z threads and allow-features change no output",
       {"-Z", "threads=8", "-Zallow-features=foo", "-Z", "share-generics=y"},
       [](const CompileArgs& a) { EXPECT_EQ(a.rustflags, (V{"-Z share-generics=y"})); }},
      {"features, other cfgs and check-cfg",
       {"--cfg", "feature=\"std\"", "--cfg=feature=\"alloc\"", "--cfg", "docsrs", "--check-cfg", "cfg(x)"},
       [](const CompileArgs& a) {
         // Quotes are stripped from feature values, other `--cfg` values go to rustflags and
         // `--check-cfg` values are kept apart.
         EXPECT_EQ(a.features, (V{"std", "alloc"}));
         EXPECT_EQ(a.rustflags, (V{"--cfg docsrs"}));
         EXPECT_EQ(a.check_cfg, (V{"cfg(x)"}));
       }},
      {"a valued flag takes the next argument whatever it looks like",
       {"-L", "-Wfoo", "--cap-lints", "allow", "-W", "--unused"},
       [](const CompileArgs& a) { EXPECT_EQ(a.rustflags, (V{"-W --unused"})); }},
      {"a valued flag at the end takes an empty value",
       {"--crate-name", "x", "--crate-name"},
       [](const CompileArgs& a) { EXPECT_EQ(a.crate_name, ""); }},
      {"unknown flags are rustflags; what follows them is not consumed",
       {"--frobnicate", "value", "-é", "-", "plain"},
       [](const CompileArgs& a) {
         // "value", "-" and "plain" are not taken as flags and are not consumed or recorded.
         EXPECT_EQ(a.rustflags, (V{"--frobnicate", "-é"}));
       }},
      {"path values of rustflags are redacted, cfgs are not",
       {"-C", "link-arg=/ws/x.o", "--remap-path-prefix", "/ws=/src", "-l", "static=/ws/lib", "--cfg", "p=\"/ws\"",
        "--sysroot=/ws/sys"},
       [](const CompileArgs& a) {
         // Attached `--sysroot=` is rendered as a separate value, and every path-like flag value
         // is redacted, but `--cfg` text is left alone.
         EXPECT_EQ(a.rustflags, (V{"-C link-arg=$WORKSPACE/x.o", "--remap-path-prefix $WORKSPACE=/src",
                                   "-l static=$WORKSPACE/lib", "--cfg p=\"/ws\"", "--sysroot $WORKSPACE/sys"}));
       }},
      {"crate types keep empty parts; the other single-valued flags",
       {"--crate-type", "lib,,rlib", "--crate-type=bin", "--emit", "metadata", "--test", "--target",
        "x86_64-unknown-linux-gnu", "--edition", "2018", "--out-dir", "o", "-C", "metadata=m", "-C",
        "extra-filename=-e", "-O", "-g"},
       [](const CompileArgs& a) {
         // Comma parts are kept even when empty, and types from several flags accumulate; `-O` and
         // `-g` count as profile flags.
         EXPECT_EQ(a.crate_types, (V{"lib", "", "rlib", "bin"}));
         EXPECT_EQ(a.emit, "metadata");
         EXPECT_TRUE(a.test);
         EXPECT_EQ(a.target, "x86_64-unknown-linux-gnu");
         EXPECT_EQ(a.edition, "2018");
         EXPECT_EQ(a.out_dir, "o");
         EXPECT_TRUE(a.has_metadata);
         EXPECT_EQ(a.extra_filename, "-e");
         EXPECT_EQ(a.profile_flags, (V{"-O", "-g"}));
         EXPECT_TRUE(a.rustflags.empty());
       }},
      {"a codegen key without a setting means true; other keys are codegen and rustflags",
       {"-C", "target-cpu=native", "-C", "force-frame-pointers"},
       [](const CompileArgs& a) {
         // The map is ordered by key; in rustflags the implied setting is written out as "=true".
         EXPECT_EQ(a.codegen, (M{{"force-frame-pointers", "true"}, {"target-cpu", "native"}}));
         EXPECT_EQ(a.rustflags, (V{"-C target-cpu=native", "-C force-frame-pointers=true"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `ws_rules` is passed to every row, so the redaction row sees /ws replaced.
    c.check(analyze::scan_compile_args(c.args, ws_rules()));
  }
}

// Replaces the argument after `flag` (the first occurrence).
void set_arg(boost::json::object& event, const std::string& flag, const std::string& new_value) {
  auto& args = event["args"].as_array();
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == value(flag)) {
      args[i + 1] = new_value;
      return;
    }
}

Unit parsed(const value& event, bool sccache = false) {
  auto unit = analyze::parse_compile_event(event, sccache, ws_rules());
  // A failed parse is reported but the default Unit is still returned, so the caller's checks run
  // and report too.
  EXPECT_TRUE(unit);
  return unit.value_or(Unit{});
}

TEST(CompileEvent, KindModeLinksAndRoleTable) {
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> edit;
    const char* kind;
    const char* mode;
    bool links;
    const char* role;
  };
  // Builds a row edit that sets only the crate type.
  auto crate_type = [](const char* type) { return [=](boost::json::object& e) { set_arg(e, "--crate-type", type); }; };
  std::vector<Case> cases = {
      {"library", {}, "lib", "build", false, "unknown"},
      {"check of a binary",
       [](auto& e) {
         set_arg(e, "--crate-type", "bin");
         // Overwrites argument index 6 with a metadata-only `--emit`; the expected mode "check"
         // depends on `--emit` being at that position.
         e["args"].as_array()[6] = "--emit=dep-info,metadata";
       },
       "bin", "check", false, "unknown"},
      {"binary", crate_type("bin"), "bin", "build", true, "unknown"},
      {"example",
       [](auto& e) {
         set_arg(e, "--crate-type", "bin");
         set_arg(e, "--out-dir", "/t/debug/examples");
       },
       "example", "build", true, "unknown"},
      {"test", [](auto& e) { e["args"].as_array().emplace_back("--test"); }, "test", "test", true, "unknown"},
      {"proc-macro", crate_type("proc-macro"), "proc-macro", "build", true, "host"},
      {"cdylib", crate_type("cdylib"), "cdylib", "build", true, "unknown"},
      {"staticlib", crate_type("staticlib"), "staticlib", "build", true, "unknown"},
      {"rlib listed after dylib", crate_type("rlib,dylib"), "dylib", "build", true, "unknown"},
      {"build script, stable layout",
       [](auto& e) {
         set_arg(e, "--crate-name", "build_script_build");
         // A build script is recognised only with a `build/` out directory, in either layout and
         // with either crate name.
         set_arg(e, "--out-dir", "/t/debug/build/foo-0123456789abcdef");
         set_arg(e, "--crate-type", "bin");
       },
       "build-script", "build", true, "host"},
      {"build script, new layout",
       [](auto& e) {
         set_arg(e, "--crate-name", "build_script_main");
         set_arg(e, "--out-dir", "/t/debug/build/foo/0123456789abcdef/out");
         set_arg(e, "--crate-type", "bin");
       },
       "build-script", "build", true, "host"},
      {"a crate named like a build script outside build/ is a binary",
       [](auto& e) {
         set_arg(e, "--crate-name", "build_script_x");
         set_arg(e, "--crate-type", "bin");
       },
       "bin", "build", true, "unknown"},
      {"no crate type at all",
       [](auto& e) {
         auto& a = e["args"].as_array();
         // Removes `--crate-type` and its value; the kind falls back to lib and nothing links.
         a.erase(a.begin() + 4, a.begin() + 6);
       },
       "lib", "build", false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = compile_event("foo", kHash);
    if (c.edit) c.edit(event);
    Unit unit = parsed(event);
    EXPECT_EQ(unit.kind, c.kind);
    EXPECT_EQ(unit.mode, c.mode);
    EXPECT_EQ(unit.links, c.links);
    EXPECT_EQ(unit.role, c.role);
  }
}

TEST(CompileEvent, FactsOfALibrary) {
  // Features given in the order b, a come back sorted as a, b.
  Unit unit = parsed(compile_event("foo", kHash, {"--cfg", "feature=\"b\"", "--cfg", "feature=\"a\""}));
  EXPECT_EQ(unit.id, "unit:foo-" + kHash);
  EXPECT_EQ(unit.stem, "foo-" + kHash);
  EXPECT_EQ(unit.package, "foo");
  EXPECT_EQ(unit.version, "0.1.0");
  EXPECT_EQ(unit.source, "path");
  EXPECT_TRUE(unit.primary);
  EXPECT_EQ(unit.features, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unit.freshness, "compiled");
  EXPECT_EQ(unit.artifact_cache, "off");
  EXPECT_EQ(unit.start_wall_ns, 1'000'000'000'000u);
  EXPECT_EQ(unit.duration_ns, 5'000'000u);
  EXPECT_EQ(unit.rmeta_ready_ns, 3'000'000u);
  EXPECT_EQ(unit.cpu_ns, 4'000'000u);
  EXPECT_EQ(unit.max_rss_bytes, 90'000'000u);
  EXPECT_EQ(unit.output_bytes, 1000u);  // the .d file does not count
  EXPECT_EQ(unit.out_dir, "/t/debug/deps");
  EXPECT_FALSE(unit.build_out_dir);
  EXPECT_EQ(unit.cacheability, "n/a");
  EXPECT_EQ(unit.env_rows, (std::vector<std::string>{"FOO=bb"}));
  ASSERT_EQ(unit.local_inputs.size(), 1u);
  EXPECT_EQ(unit.local_inputs.at("src/lib.rs"), (store::InputFile{"src/lib.rs", "aa", 7}));
  // The exact identity is 32 characters long.
  EXPECT_EQ(unit.exact_id.size(), 32u);
}

TEST(CompileEvent, FreshnessRusageOutputsAndCacheabilityTable) {
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> edit;
    bool sccache;
    std::function<void(const Unit&)> check;
  };
  std::vector<Case> cases = {
      {"stored and exit 0 is compiled",
       [](auto& e) {
         // Exit 0 with stored or hit gives compiled or restored; a missing, non-zero or textual
         // exit code gives failed.
         e["cache"] = {{"result", "stored"}};
       },
       false,
       [](const Unit& u) {
         EXPECT_EQ(u.freshness, "compiled");
         EXPECT_EQ(u.artifact_cache, "stored");
       }},
      {"hit and exit 0 is restored",
       [](auto& e) {
         e["cache"] = {{"result", "hit"}};
       },
       false, [](const Unit& u) { EXPECT_EQ(u.freshness, "restored"); }},
      {"exit 0.0 is success too", [](auto& e) { e["exit_code"] = 0.0; }, false,
       [](const Unit& u) { EXPECT_EQ(u.freshness, "compiled"); }},
      {"no exit code is failed", [](auto& e) { e.erase("exit_code"); }, false,
       [](const Unit& u) { EXPECT_EQ(u.freshness, "failed"); }},
      {"exit 1 of a hit is failed",
       [](auto& e) {
         e["exit_code"] = 1;
         e["cache"] = {{"result", "hit"}};
       },
       false, [](const Unit& u) { EXPECT_EQ(u.freshness, "failed"); }},
      {"exit \"0\" as text is failed", [](auto& e) { e["exit_code"] = "0"; }, false,
       [](const Unit& u) { EXPECT_EQ(u.freshness, "failed"); }},
      {"a cache client's usage is not rustc's", [](auto& e) { e["rusage"].as_object()["scope"] = "wrapper-client"; },
       false,
       [](const Unit& u) {
         EXPECT_FALSE(u.cpu_ns);
         EXPECT_FALSE(u.max_rss_bytes);
       }},
      {"a missing part of the CPU time counts 0", [](auto& e) { e["rusage"].as_object().erase("sys_ns"); }, false,
       [](const Unit& u) { EXPECT_EQ(u.cpu_ns, 3'000'000u); }},
      {"outputs not an array", [](auto& e) { e["outputs"] = "x"; }, false,
       [](const Unit& u) { EXPECT_FALSE(u.output_bytes); }},
      {"empty outputs", [](auto& e) { e["outputs"] = boost::json::array{}; }, false,
       [](const Unit& u) { EXPECT_EQ(u.output_bytes, 0u); }},
      {"an output without a file name counts",
       [](auto& e) {
         // The entry without a file name counts 7 bytes; the `.d` file's 9 bytes are left out.
         e["outputs"] = boost::json::array{{{"bytes", 7}}, {{"file", "a.d"}, {"bytes", 9}}};
       },
       false, [](const Unit& u) { EXPECT_EQ(u.output_bytes, 7u); }},
      {"huge outputs saturate",
       [](auto& e) {
         // Two UINT64_MAX sizes stop at UINT64_MAX instead of wrapping.
         e["outputs"] = boost::json::array{{{"bytes", UINT64_MAX}}, {{"bytes", UINT64_MAX}}};
       },
       false, [](const Unit& u) { EXPECT_EQ(u.output_bytes, UINT64_MAX); }},
      {"sccache: a library is cacheable", {}, true, [](const Unit& u) { EXPECT_EQ(u.cacheability, "cacheable"); }},
      {"sccache: a checked binary still invokes the linker",
       [](auto& e) {
         set_arg(e, "--crate-type", "bin");
         // A binary invokes the linker even when only metadata is emitted, so it is not cacheable.
         e["args"].as_array()[6] = "--emit=metadata";
       },
       true, [](const Unit& u) { EXPECT_EQ(u.cacheability, "non-cacheable: crate type invokes the system linker"); }},
      {"sccache: incremental", [](auto& e) { e["args"].as_array().emplace_back("-Cincremental=/t/i"); }, true,
       [](const Unit& u) { EXPECT_EQ(u.cacheability, "non-cacheable: incremental compilation is enabled"); }},
      {"OUT_DIR and a relative out dir resolved against cwd",
       [](auto& e) {
         e["env"].as_object()["out_dir"] = "/t/b/out";
         // The relative out directory is joined to the event's working directory, giving
         // /ws/foo/target/deps.
         set_arg(e, "--out-dir", "target/deps");
       },
       false,
       [](const Unit& u) {
         EXPECT_EQ(u.build_out_dir, "/t/b/out");
         EXPECT_EQ(u.out_dir, "/ws/foo/target/deps");
       }},
      {"stem from the new layout's out directory without extra-filename",
       [](auto& e) {
         auto& a = e["args"].as_array();
         // Erases `-C extra-filename=...` (indices 9 and 10); the stem then comes from the new
         // layout's hash directory.
         a.erase(a.begin() + 9, a.begin() + 11);
         set_arg(e, "--out-dir", "/t/build/foo/fedcba9876543210/out");
       },
       false, [](const Unit& u) { EXPECT_EQ(u.stem, "foo-fedcba9876543210"); }},
      {"stem without any hash",
       [](auto& e) {
         auto& a = e["args"].as_array();
         a.erase(a.begin() + 9, a.begin() + 11);
       },
       false,
       [](const Unit& u) {
         EXPECT_EQ(u.stem, "foo");
         EXPECT_EQ(u.id, "unit:foo");
       }},
      {"inputs: later duplicate path wins, pathless dropped, missing sha is the size",
       [](auto& e) {
         // The second "a.rs" replaces the first, and the pathless entry is dropped. With no sha
         // the digest is "size:<bytes>", and a negative mtime becomes 0.
         e["inputs"].as_object()["local"] = boost::json::array{
             {{"path", "a.rs"}, {"sha", "1"}}, {{"sha", "x"}}, {{"path", "a.rs"}, {"bytes", 12}, {"mtime_ns", -1}}};
       },
       false,
       [](const Unit& u) {
         ASSERT_EQ(u.local_inputs.size(), 1u);
         EXPECT_EQ(u.local_inputs.at("a.rs"), (store::InputFile{"a.rs", "size:12", 0}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = compile_event("foo", kHash);
    if (c.edit) c.edit(event);
    c.check(parsed(event, c.sccache));
  }
}

TEST(CompileEvent, SourceClassFromTheManifestDirectory) {
  // Paths containing the cargo registry's `src`, with either separator, are registry sources, git
  // checkouts are git, an empty directory is unknown and anything else is path.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unknown"},
      {"/h/cargo/registry/src/index.crates.io-6f17d22bba15001f/serde-1.0.0", "registry"},
      {"C:\\h\\cargo\\registry\\src\\x\\serde", "registry"},
      {"/h/cargo/git/checkouts/repo-1/abc", "git"},
      {"/ws/foo", "path"},
  };
  for (const auto& [dir, source] : cases) {
    auto event = compile_event("foo", kHash);
    event["env"].as_object()["manifest_dir"] = dir;
    EXPECT_EQ(parsed(event).source, source) << dir;
  }
}

TEST(CompileEvent, NoUnitWithoutCrateIdentity) {
  auto no_metadata = compile_event("foo", kHash);
  auto& args = no_metadata["args"].as_array();
  // Erases `-C metadata=...` (indices 7 and 8).
  args.erase(args.begin() + 7, args.begin() + 9);  // -C metadata=...
  auto no_name = compile_event("foo", kHash);
  set_arg(no_name, "--crate-name", "");
  auto only_numbers = compile_event("foo", kHash);
  only_numbers["args"] = boost::json::array{1, 2, nullptr};
  // Without metadata, without a crate name or without any text argument, no unit is built.
  for (const value& event : {value(no_metadata), value(no_name), value(only_numbers)})
    EXPECT_FALSE(analyze::parse_compile_event(event, false, ws_rules())) << event;
  // Non-text arguments are skipped as if they were not there.
  auto mixed = compile_event("foo", kHash);
  // A number in the argument list is skipped without shifting the flag–value pairs after it.
  mixed["args"].as_array().insert(mixed["args"].as_array().begin() + 1, 17);
  EXPECT_EQ(parsed(mixed).crate_name, "foo");
}

TEST(CompileEvent, InputAndEnvironmentRows) {
  // `value_sha` follows the name, a null sha shows "<set>", and a `set` that is false or not a
  // bool, or an entry that is not an object, shows "<unset>".
  std::vector<std::pair<value, std::string>> rows = {
      {boost::json::parse(R"({"name":"A","set":true,"value_sha":"12"})"), "A=12"},
      {boost::json::parse(R"({"name":"A","set":true,"value_sha":null})"), "A=<set>"},
      {boost::json::parse(R"({"name":"A","set":false})"), "A=<unset>"},
      {boost::json::parse(R"({"set":"yes"})"), "=<unset>"},
      {boost::json::parse("[1]"), "=<unset>"},
  };
  for (const auto& [entry, row] : rows) EXPECT_EQ(analyze::env_dep_row(entry), row) << entry;
  EXPECT_FALSE(analyze::input_file_from_json(boost::json::parse(R"({"path":3,"sha":"a"})")));
  // A path alone gives digest "size:0" and mtime 0.
  EXPECT_EQ(analyze::input_file_from_json(boost::json::parse(R"({"path":"p"})")), (store::InputFile{"p", "size:0", 0}));
}

// What each identity keeps and leaves out.
TEST(CompileEvent, FingerprintsAndIdentities) {
  Unit base =
      parsed(compile_event("foo", kHash, {"--cfg", "feature=\"a\"", "--cfg", "feature=\"b\"", "-W", "x", "-A", "y"}));
  Unit reordered =
      parsed(compile_event("foo", kHash, {"-A", "y", "--cfg", "feature=\"b\"", "-W", "x", "--cfg", "feature=\"a\""}));
  // The order of cfgs and lint flags changes no identity.
  EXPECT_EQ(reordered.fingerprint, base.fingerprint);
  EXPECT_EQ(reordered.exact_id, base.exact_id);

  auto env_event = compile_event("foo", kHash);
  env_event["inputs"].as_object()["env_deps"] =
      boost::json::parse(R"([{"name":"A","set":true,"value_sha":"1"},{"name":"B","set":false,"value_sha":null}])");
  auto env_swapped = env_event;
  auto& deps = env_swapped["inputs"].as_object()["env_deps"].as_array();
  std::swap(deps[0], deps[1]);
  // The order of environment dependencies does change the environment fingerprint.
  EXPECT_NE(parsed(env_event).fingerprint.environment, parsed(env_swapped).fingerprint.environment);

  auto test_event = compile_event("foo", kHash, {"--test"});
  Unit test = parsed(test_event);
  // `--test` changes the profile and, through it, every identity.
  EXPECT_NE(test.fingerprint.profile, parsed(compile_event("foo", kHash)).fingerprint.profile);
  EXPECT_NE(test.exact_id, parsed(compile_event("foo", kHash)).exact_id);
  EXPECT_NE(test.portable_id, parsed(compile_event("foo", kHash)).portable_id);
  EXPECT_NE(test.logical_key, parsed(compile_event("foo", kHash)).logical_key);

  // No environment dependencies, externs or local inputs: the digest of no parts.
  auto bare = compile_event("foo", kHash);
  bare["inputs"] = boost::json::object{};
  Unit empty = parsed(bare);
  std::string nothing = util::short_digest(std::span<const std::string>());
  // Every empty part has the digest of an empty list.
  EXPECT_EQ(empty.fingerprint.environment, nothing);
  EXPECT_EQ(empty.fingerprint.dependencies, nothing);
  EXPECT_EQ(empty.fingerprint.source, nothing);
  // With no `--target`, the target part is "host".
  EXPECT_EQ(empty.fingerprint.target, "host");

  // A moved workspace: same portable id, different exact id and logical key;
  // the workspace's rules redact the flag values and generated paths.
  auto at = [](const std::string& root, const std::string& manifest_root) {
    auto event = compile_event("foo", kHash, {"-C", "link-arg=" + root + "/x.o"});
    event["env"].as_object()["manifest_dir"] = manifest_root + "/foo";
    event["inputs"].as_object()["generated"] =
        boost::json::array{{{"path", root + "/target/out/gen.rs"}, {"sha", "cc"}}};
    util::RedactionRules rules = {{root, "$WORKSPACE"}};
    return analyze::parse_compile_event(event, false, rules).value();
  };
  Unit here = at("/ws", "/ws");
  Unit moved = at("/elsewhere", "/elsewhere");
  // Redaction hides the root, so the portable identity survives a move while the exact identity
  // and logical key do not.
  EXPECT_EQ(here.portable_id, moved.portable_id);
  EXPECT_NE(here.exact_id, moved.exact_id);
  EXPECT_NE(here.logical_key, moved.logical_key);
  // A registry package unpacked in two places keeps its logical key.
  Unit reg_a = at("/ws", "/a/cargo/registry/src/x");
  Unit reg_b = at("/ws", "/b/cargo/registry/src/x");
  // The logical key ignores where a registry package is unpacked; the exact identity does not.
  EXPECT_EQ(reg_a.logical_key, reg_b.logical_key);
  EXPECT_NE(reg_a.exact_id, reg_b.exact_id);
}

TEST(CompileEvent, TheUnitRecordsMembersInOrder) {
  Unit unit = parsed(compile_event("foo", kHash));
  auto record = store::serialize_unit(unit);
  std::vector<std::string> names;
  for (const auto& member : record) names.emplace_back(member.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "id",          "stem",          "package",      "version",       "source",         "manifest_dir",
                "crate_name",  "kind",          "crate_types",  "mode",          "target",         "role",
                "primary",     "features",      "freshness",    "start_wall_ns", "duration_ns",    "rmeta_ready_ns",
                "cpu_ns",      "max_rss_bytes", "output_bytes", "out_dir",       "build_out_dir",  "incremental",
                "links",       "codegen",       "linker",       "cacheability",  "artifact_cache", "on_critical_path",
                "fingerprint", "exact_id",      "portable_id",  "logical_key"}));
  // No `--target` serialises as null.
  EXPECT_EQ(record["target"], nullptr);
  EXPECT_EQ(record["duration_ns"], 5'000'000);
  EXPECT_EQ(record["codegen"], boost::json::object{});
  auto fingerprint = record["fingerprint"].as_object();
  // The fingerprint has nine parts.
  EXPECT_EQ(fingerprint.size(), 9u);
  EXPECT_EQ(fingerprint["target"], "host");
  // The compiler part is the short digest of the single string joining the rustc path, the event's
  // two numbers and the toolchain with '|'.
  EXPECT_EQ(fingerprint["compiler"], value(util::short_digest({"/r/bin/rustc|1234|5678|stable"})));
}

// A member replaced by a value of another JSON type counts as absent: the
// unit equals the one parsed from the event without that member.
TEST(CompileEvent, EveryMemberOfTheWrongTypeCountsAsAbsent) {
  // A numeric step indexes an array.
  using Step = std::string;
  // The JSON type a member must have to be read.
  enum class Type { Text, Unsigned, Number, Bool, Array, Object };
  struct Member {
    std::vector<Step> path;
    Type type;
  };
  std::vector<Member> members = {
      {{"rustc"}, Type::Text},
      {{"cache", "result"}, Type::Text},
      {{"cache"}, Type::Object},
      {{"dur_ns"}, Type::Unsigned},
      {{"start_wall_ns"}, Type::Unsigned},
      {{"rmeta_ready_ns"}, Type::Unsigned},
      {{"exit_code"}, Type::Number},
      {{"cwd"}, Type::Text},
      {{"env"}, Type::Object},
      {{"env", "pkg_name"}, Type::Text},
      {{"env", "pkg_version"}, Type::Text},
      {{"env", "manifest_dir"}, Type::Text},
      {{"env", "primary"}, Type::Bool},
      {{"env", "out_dir"}, Type::Text},
      {{"env", "toolchain"}, Type::Text},
      {{"rusage"}, Type::Object},
      {{"rusage", "scope"}, Type::Text},
      {{"rusage", "user_ns"}, Type::Unsigned},
      {{"rusage", "sys_ns"}, Type::Unsigned},
      {{"rusage", "max_rss_bytes"}, Type::Unsigned},
      {{"outputs"}, Type::Array},
      {{"outputs", "0"}, Type::Object},
      {{"outputs", "0", "file"}, Type::Text},
      {{"outputs", "0", "bytes"}, Type::Unsigned},
      {{"inputs"}, Type::Object},
      {{"inputs", "local"}, Type::Array},
      {{"inputs", "local", "0"}, Type::Object},
      {{"inputs", "local", "0", "path"}, Type::Text},
      {{"inputs", "local", "0", "sha"}, Type::Text},
      {{"inputs", "local", "0", "bytes"}, Type::Unsigned},
      {{"inputs", "local", "0", "mtime_ns"}, Type::Unsigned},
      {{"inputs", "generated"}, Type::Array},
      {{"inputs", "env_deps"}, Type::Array},
      {{"inputs", "env_deps", "0", "name"}, Type::Text},
      {{"inputs", "env_deps", "0", "set"}, Type::Bool},
      {{"inputs", "env_deps", "0", "value_sha"}, Type::Text},
      {{"rustc_id"}, Type::Object},
  };
  // Says whether a replacement value is of the accepted type; such values are skipped as not
  // wrong.
  auto of_type = [](Type type, const value& v) {
    switch (type) {
      case Type::Text:
        return v.is_string();
      case Type::Unsigned:
        // Non-negative int64 counts as unsigned, since boost::json parses 7 as int64; -1 is
        // rejected.
        return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0);
      case Type::Number:
        return v.is_number();
      case Type::Bool:
        return v.is_bool();
      case Type::Array:
        return v.is_array();
      case Type::Object:
        return v.is_object();
    }
    return false;
  };
  // One value of each JSON type: a member is tried with every value of a type other than its own.
  std::vector<value> values = {nullptr, true, -1, 7, 1.5, "text", boost::json::array{1}, boost::json::object{{"a", 1}}};
  // Walks every step of the path but the last and returns the container holding the member.
  auto parent_of = [](value& root, const std::vector<Step>& path) {
    value* at = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(path[i][0])))
        at = &at->as_array()[std::stoul(path[i])];
      else
        at = &at->as_object()[path[i]];
    }
    return at;
  };
  for (const auto& member : members) {
    value absent = compile_event("foo", kHash);
    value* parent = parent_of(absent, member.path);
    const std::string& last = member.path.back();
    if (std::isdigit(static_cast<unsigned char>(last[0])))
      parent->as_array().erase(parent->as_array().begin() + static_cast<long>(std::stoul(last)));
    else
      parent->as_object().erase(last);
    auto expected = analyze::parse_compile_event(absent, false, ws_rules());
    // Removing any single member must still leave a parseable unit.
    ASSERT_TRUE(expected);
    for (const auto& bad : values) {
      if (of_type(member.type, bad)) continue;
      value event = compile_event("foo", kHash);
      value* holder = parent_of(event, member.path);
      if (std::isdigit(static_cast<unsigned char>(last[0])))
        holder->as_array()[std::stoul(last)] = bad;
      else
        holder->as_object()[last] = bad;
      auto got = analyze::parse_compile_event(event, false, ws_rules());
      ASSERT_TRUE(got) << event;
      // Equal serialisations mean the wrongly typed member was ignored exactly as if it were
      // absent.
      EXPECT_EQ(store::serialize_unit(*got), store::serialize_unit(*expected)) << event;
    }
  }
  // The crate identity's own members: wrong types yield no unit, never a crash.
  for (const auto& bad : values) {
    for (const char* name : {"args", "kind"}) {
      auto event = compile_event("foo", kHash);
      event[name] = bad;
      TempDir dir;
      write_event(dir.path(), event, 1);
      auto loaded = analyze::load_compile_events(dir.path(), false, ws_rules());
      EXPECT_TRUE(loaded.units.empty()) << event;
      // A bad `args` or `kind` yields no unit, and the event is counted exactly once, either as
      // another event or as a compile without a unit.
      EXPECT_EQ(loaded.other_events + loaded.non_unit_compiles, 1u) << event;
    }
  }
}

TEST(CompileEvents, LoaderCountsAndSkips) {
  TempDir dir;
  fs::path events = dir / "events";
  auto hit = compile_event("a", "1111111111111111");
  // A restore from a cache entry built with another out directory.
  hit["cache"] = {{"result", "hit"}, {"entry", "e"}, {"foreign_out_dir", "/other/out"}};
  hit["dur_ns"] = 7;
  hit["rustc"] = "/first/rustc";
  // A probe event is counted among other events and does not set the observed rustc.
  write_event(events, boost::json::object{{"kind", "probe"}, {"rustc", "/probe/rustc"}}, 1);
  write_event(events, hit, 2);
  auto script_rustc = compile_event("b", "2222222222222222");
  auto& args = script_rustc["args"].as_array();
  // Without `-C metadata` the compile yields no unit; its 11 ns go to the non-unit time.
  args.erase(args.begin() + 7, args.begin() + 9);
  script_rustc["dur_ns"] = 11;
  script_rustc["cache"] = {{"result", "off"}};
  write_event(events, script_rustc, 3);
  write_event(events, compile_event("c", "3333333333333333"), 4);
  auto no_kind = compile_event("d", "4444444444444444");
  // A compile event without `kind` counts as another event.
  no_kind.erase("kind");
  write_event(events, no_kind, 5);
  // None of these is an event.
  std::ofstream(events / "cargo-messages.json") << "[]";
  std::ofstream(events / "_wrapper.settings") << "{}";
  std::ofstream(events / ".00000000000000000009-1.json.tmp") << boost::json::serialize(hit);
  std::ofstream(events / "00000000000000000010-1.JSON") << boost::json::serialize(hit);
  std::ofstream(events / "00000000000000000011-1.json") << "{\"kind\":\"compile\",";
  fs::create_directories(events / "00000000000000000012-1.json");

  auto loaded = analyze::load_compile_events(events, false, ws_rules());
  ASSERT_EQ(loaded.units.size(), 2u);
  EXPECT_EQ(loaded.units[0].crate_name, "a");
  EXPECT_EQ(loaded.units[1].crate_name, "c");
  // The observed rustc comes from the first compile event, not from the probe.
  EXPECT_EQ(loaded.observed_rustc, "/first/rustc");
  // Two other events: the probe and the event without a kind; none of the skipped files adds to
  // this.
  EXPECT_EQ(loaded.other_events, 2u);
  EXPECT_EQ(loaded.non_unit_compiles, 1u);
  EXPECT_EQ(loaded.non_unit_time_ns, 11u);
  // The unmarked events of b and c both count as "off"; the event without a kind is not counted.
  EXPECT_EQ(loaded.cache_results, (std::unordered_map<std::string, std::uint64_t>{{"hit", 1}, {"off", 2}}));
  // Restore time adds up only the durations of hits: 7 ns.
  EXPECT_EQ(loaded.restore_time_ns, 7u);
  EXPECT_EQ(loaded.restored_with_foreign_out_dir, 1u);

  // A missing directory gives empty results and zero counts.
  auto missing = analyze::load_compile_events(dir / "nowhere", false, ws_rules());
  EXPECT_TRUE(missing.units.empty());
  EXPECT_EQ(missing.other_events, 0u);
}

// Every truncation of an event is skipped and hides none of the others.
TEST(CompileEvents, TruncatedEventsAreSkipped) {
  TempDir dir;
  std::string whole = boost::json::serialize(compile_event("a", "1111111111111111"));
  // Every third prefix, from the empty file up to one byte short of the whole event.
  for (std::size_t length = 0; length < whole.size(); length += 3)
    std::ofstream(dir / ("cut-" + std::to_string(length) + ".json")) << whole.substr(0, length);
  write_event(dir.path(), compile_event("b", "2222222222222222"), 1);
  auto loaded = analyze::load_compile_events(dir.path(), false, ws_rules());
  ASSERT_EQ(loaded.units.size(), 1u);
  EXPECT_EQ(loaded.units[0].crate_name, "b");
  // No truncated file counts as a unit or in any event count.
  EXPECT_EQ(loaded.other_events + loaded.non_unit_compiles, 0u);
}

}  // namespace
