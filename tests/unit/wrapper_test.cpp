// The wrapper's settings file, the questions it asks of compiler command
// lines (real ones captured from `cargo build -v`), dep-info path lists, and
// the event of a compile.

#include <gtest/gtest.h>

#include "artifact_cache/dep_info.hpp"
#include "artifact_cache/input_origin.hpp"
#include "artifact_cache/options.hpp"
#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "wrapper/args.hpp"
#include "wrapper/event.hpp"
#include "wrapper_settings.hpp"

namespace {

using namespace testing_support;
using Args = std::vector<std::string>;

// Splits at spaces, with single quotes grouping words. A quote toggles quoting and is dropped,
// spaces inside quotes stay, and runs of spaces make no empty words: "--check-cfg 'cfg(feature,
// values())'" gives "--check-cfg" and "cfg(feature, values())". Double quotes and backslashes are
// ordinary characters.
Args split_words(const std::string& line) {
  Args out;
  std::string current;
  bool quoted = false;
  for (char c : line) {
    if (c == '\'')
      quoted = !quoted;
    else if (c == ' ' && !quoted) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else
      current += c;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Command lines Cargo 1.95 gave rustc for a build script, a proc-macro and a binary.
const std::string kBuildScript =
    "--crate-name build_script_build --edition=2021 build.rs --error-format=json "
    "--json=diagnostic-rendered-ansi,artifacts,future-incompat --crate-type bin --emit=dep-info,link "
    "-C embed-bitcode=no --check-cfg 'cfg(docsrs,test)' --check-cfg 'cfg(feature, values())' "
    "-C metadata=86799faf30b5d807 -C extra-filename=-17eb751571e7872b --out-dir /tmp/ws1/target/debug/build/app-17eb "
    "-C incremental=/tmp/ws1/target/debug/incremental -L dependency=/tmp/ws1/target/debug/deps";
const std::string kProcMacro =
    "--crate-name pm --edition=2021 pm/src/lib.rs --error-format=json "
    "--json=diagnostic-rendered-ansi,artifacts,future-incompat --crate-type proc-macro --emit=dep-info,link "
    "-C prefer-dynamic -C embed-bitcode=no -C metadata=dbaf350691cda373 -C extra-filename=-2a7b35dca22282a5 "
    "--out-dir /tmp/ws1/target/debug/deps -L dependency=/tmp/ws1/target/debug/deps --extern proc_macro";
// Has --target and -C linker=clang, so it has a target and a user-chosen linker. Its lib crate
// type does not link.
const std::string kLib =
    "--crate-name util --edition=2021 util/src/lib.rs --error-format=json --crate-type lib "
    "--emit=dep-info,metadata,link -C embed-bitcode=no -C metadata=0a1b2c -C extra-filename=-0a1b2c "
    "--out-dir /w/target/debug/deps --target x86_64-unknown-linux-gnu -C linker=clang";
// Reads input from "-" and uses crate name ___, so it is no unit compile and has no input or
// dep-info path.
const std::string kProbe = "- --crate-name ___ --print=file-names --crate-type bin --crate-type rlib";

TEST(WrapperArgs, RealCommandLines) {
  struct Case {
    const std::string* line;
    bool unit;
    bool links;
    bool linker;
    std::optional<std::string> target;
    std::optional<std::string> input;
    std::optional<std::string> dep_info;
  };
  // The dep-info path joins the out-dir with the crate name, extra-filename and ".d":
  // /w/target/debug/deps, util and -0a1b2c give /w/target/debug/deps/util-0a1b2c.d.
  const Case cases[] = {
      {&kBuildScript, true, true, false, std::nullopt, "build.rs",
       "/tmp/ws1/target/debug/build/app-17eb/build_script_build-17eb751571e7872b.d"},
      {&kProcMacro, true, true, false, std::nullopt, "pm/src/lib.rs",
       "/tmp/ws1/target/debug/deps/pm-2a7b35dca22282a5.d"},
      {&kLib, true, false, true, "x86_64-unknown-linux-gnu", "util/src/lib.rs", "/w/target/debug/deps/util-0a1b2c.d"},
      {&kProbe, false, true, false, std::nullopt, std::nullopt, std::nullopt},  // "-" reads as a flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.line);
    Args args = split_words(*c.line);
    EXPECT_EQ(wrapper::is_unit_compile(args), c.unit);
    EXPECT_EQ(wrapper::unit_links(args), c.links);
    EXPECT_EQ(wrapper::user_chose_linker(args), c.linker);
    EXPECT_EQ(wrapper::flag_value(args, "--target"), c.target);
    auto input = wrapper::input_argument(args);
    EXPECT_EQ(input ? std::optional(args[*input]) : std::nullopt, c.input);
    auto dep = wrapper::dep_info_path(args);
    EXPECT_EQ(dep ? std::optional(dep->string()) : std::nullopt, c.dep_info);
  }
}

TEST(WrapperArgs, EdgeCases) {
  // The first crate name decides; one with no value is none.
  EXPECT_EQ(wrapper::flag_value({"--crate-name", "a", "--crate-name", "b"}, "--crate-name"), "a");
  EXPECT_FALSE(wrapper::is_unit_compile({"-C", "metadata=x", "--crate-name"}));
  // A crate name of ___ is never a unit compile. Any other name with -C metadata is one.
  EXPECT_FALSE(wrapper::is_unit_compile({"--crate-name=___", "-Cmetadata=x"}));
  EXPECT_TRUE(wrapper::is_unit_compile({"--crate-name=a", "-Cmetadata=x"}));
  // Codegen options in both forms; --codegen is not looked at.
  EXPECT_EQ(wrapper::codegen_value({"-C", "opt-level=3", "-C", "metadata=abc"}, "metadata"), "abc");
  EXPECT_EQ(wrapper::codegen_value({"-Cmetadata=abc"}, "metadata"), "abc");
  EXPECT_EQ(wrapper::codegen_value({"--codegen", "metadata=abc"}, "metadata"), std::nullopt);
  // Crate types, items not trimmed.
  EXPECT_TRUE(wrapper::unit_links({"--crate-type", "lib,bin"}));
  EXPECT_FALSE(wrapper::unit_links({"--crate-type", "rlib", "--crate-type=staticlib"}));
  EXPECT_FALSE(wrapper::unit_links({"--crate-type", "bin "}));
  EXPECT_TRUE(wrapper::unit_links({"--test"}));
  // --targets is another flag, not --target followed by its value.
  EXPECT_EQ(wrapper::flag_value({"--targets", "x"}, "--target"), std::nullopt);
  // A linker chosen through link-arg also counts as the user's choice.
  EXPECT_TRUE(wrapper::user_chose_linker({"-Clink-arg=-fuse-ld=lld"}));
  // Input argument: exactly one positional one.
  EXPECT_EQ(wrapper::input_argument({"src/main.rs", "--out-dir", "target"}), 0u);
  EXPECT_EQ(wrapper::input_argument({"a.rs", "b.rs"}), std::nullopt);
  EXPECT_EQ(wrapper::input_argument({"--emit=link", "src/lib.rs"}), 1u);
  EXPECT_EQ(wrapper::input_argument({"--out-dir=target", "x.rs"}), 1u);
}

// One reading of an option for the wrapper's questions and the cache's scan:
// a long option glued to a value without "=" is another option.
TEST(WrapperArgs, OptionsAreReadAsTheCompilerReadsThem) {
  struct Case {
    Args args;
    std::string_view name;
    std::optional<std::optional<std::string>> value;  // outer: the option is there; inner: its value
  } cases[] = {
      {{"--out-dir", "x"}, "--out-dir", std::optional<std::string>("x")},
      {{"--out-dir=x"}, "--out-dir", std::optional<std::string>("x")},
      {{"--out-dir="}, "--out-dir", std::optional<std::string>("")},
      {{"--out-dir"}, "--out-dir", std::optional<std::string>()},
      {{"--out-dirx"}, "--out-dir", std::nullopt},
      {{"-C", "opt-level=3"}, "-C", std::optional<std::string>("opt-level=3")},
      {{"-Copt-level=3"}, "-C", std::optional<std::string>("opt-level=3")},
      {{"-Ldependency=/d"}, "-L", std::optional<std::string>("dependency=/d")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // i is the position in args where option_value starts reading.
    std::size_t i = 0;
    auto found = artifact_cache::option_value(c.args, i, c.name);
    ASSERT_EQ(found.has_value(), c.value.has_value());
    if (found) {
      EXPECT_EQ(found->value, *c.value);
    }
  }
  // The wrapper's questions agree with the cache: no output directory here.
  EXPECT_EQ(wrapper::flag_value({"--out-dirx", "--crate-name", "a"}, "--out-dir"), std::nullopt);
  // With no output directory found, there is no dep-info path either.
  EXPECT_EQ(wrapper::dep_info_path({"--out-dirx", "--crate-name", "a"}), std::nullopt);
}

TEST(WrapperArgs, DepInfoPathListsAndOrigins) {
  // A backslash escapes a following space, a backslash anywhere else stays, and tabs separate
  // paths just as spaces do.
  EXPECT_EQ(artifact_cache::split_dep_paths("src/my\\ file.rs  src/lib.rs"), (Args{"src/my file.rs", "src/lib.rs"}));
  EXPECT_EQ(artifact_cache::split_dep_paths("C:\\src\\lib.rs"), (Args{"C:\\src\\lib.rs"}));
  EXPECT_EQ(artifact_cache::split_dep_paths(" \t a\tb "), (Args{"a", "b"}));
  fs::path home = "/h/.zelko";
  // Paths under home/cargo/registry or a rustlib/src tree count as origins. registryx is a
  // different directory, and the backslash form of a rustlib path does not match.
  EXPECT_TRUE(artifact_cache::input_origin(home, home / "cargo/registry/src/x/lib.rs"));
  EXPECT_TRUE(artifact_cache::input_origin(home, "/opt/rust/lib/rustlib/src/core/lib.rs"));
  EXPECT_FALSE(artifact_cache::input_origin(home, home / "cargo/registryx/lib.rs"));
  EXPECT_FALSE(artifact_cache::input_origin(home, "C:\\rust\\lib\\rustlib\\src\\lib.rs"));
}

TEST(WrapperSettings, RoundTripAndParseErrors) {
  TempDir dir;
  wrapper::Settings settings;
  settings.artifact_cache = "/c/artifacts";
  settings.frontend_threads = 8;
  // 300'000'000 ns is 0.3 seconds.
  settings.min_link_store_ns = 300'000'000;
  settings.target_dir = "/t";
  settings.compiler = "/tc/bin/rustc";
  settings.compiler_version = "rustc 1.90.0\nrelease: 1.90.0\n";
  ASSERT_TRUE(wrapper::write_settings(settings, dir.path()));
  // Members appear in a fixed order. Unset linker_dir and early_cutoff are written as null and
  // false.
  EXPECT_EQ(*platform::read_file(dir / "_wrapper.settings"),
            R"({"artifact_cache":"/c/artifacts","frontend_threads":8,"min_link_store_ns":300000000,)"
            R"("linker_dir":null,"early_cutoff":false,"target_dir":"/t","compiler":"/tc/bin/rustc",)"
            R"("compiler_version":"rustc 1.90.0\nrelease: 1.90.0\n"})");
  auto read = wrapper::read_settings(dir.path());
  ASSERT_TRUE(read && *read);
  // read_settings yields an optional inside the Result, filled when the file exists.
  EXPECT_EQ(**read, settings);

  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // The array form is positional and needs all eight members. In the object form, frontend_threads
  // may be null and the unlisted members may be left out. 4294967296 is 2^32, one past the u32
  // maximum.
  const Case cases[] = {
      {"{}", "missing field `min_link_store_ns`"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"extra":1})", "unknown field `extra`"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"early_cutoff":false})", "duplicate field `early_cutoff`"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"frontend_threads":"8"})", "invalid type"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"frontend_threads":4294967296})", "expected u32"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"compiler":7})", "invalid type: integer `7`, expected path"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"compiler_version":[]})",
       "invalid type: sequence, expected a string"},
      {R"([null,null,1,null,true,null])", "expected struct Settings with 8 elements"},
      {R"([null,null,1,null,true,null,null,null])", ""},
      {R"([null,null,1,null,true,null,"/r","rustc 1"])", ""},
      {R"({"early_cutoff":true,"min_link_store_ns":1,"frontend_threads":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = wrapper::parse_settings(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message.find(c.message), std::string::npos) << parsed.error().message;
    }
  }

  // On disk, the same parse error is wrapped with a note that the two binaries may differ.
  util::write_bytes(dir / "_wrapper.settings", "{}");
  auto bad = wrapper::read_settings(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("is not valid wrapper settings (missing field `min_link_store_ns`); the zelko and "
                                     "zelko-rustc-wrapper binaries may be from different versions"),
            std::string::npos);
  TempDir empty;
  // A missing file is no error, only an empty optional.
  auto missing = wrapper::read_settings(empty.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Each path is set in turn to bytes that are not UTF-8. The write must fail without leaving any
  // file, and the path is restored so the next round changes only one member.
  for (auto* path : {&settings.linker_dir, &settings.compiler}) {
    auto kept = *path;
    *path = fs::path("/bad\xff");
    auto failed = wrapper::write_settings(settings, empty.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_TRUE(fs::is_empty(empty.path()));
    *path = kept;
  }
}

}  // namespace

namespace {

// A variable read by the crate whose value holds a URL password keeps no
// digest of it, as a secret-named one does not.
TEST(WrapperEvent, CredentialsInAReadVariableKeepNoDigest) {
  TempDir dir;
  artifact_cache::UnitEnv env;
  env.cwd = dir.path();
  env.vars = {{"CARGO_MANIFEST_DIR", dir.path().string()}};
  const fs::path out = dir / "target/deps";
  util::write_bytes(dir / "src/lib.rs", "pub fn f() {}\n");
  util::write_bytes(out / "libu-1.rmeta", "x");
  // The dep-info names one output and src/lib.rs, then three env-deps: two values with a user and
  // password before "@", and one plain URL.
  util::write_bytes(out / "u-1.d", (out / "libu-1.rmeta").string() +
                                       ": src/lib.rs\n\n# env-dep:DATABASE_URL=postgres://u:pw@db/x\n"
                                       "# env-dep:PROXY=u:pw@127.0.0.1:9\n# env-dep:SITE=https://db/x\n");
  wrapper::EventInput input;
  input.compiler = "rustc";
  input.args = {"--crate-name", "u", "src/lib.rs", "-C", "extra-filename=-1", "--out-dir", out.string()};
  input.start_wall_ns = util::now_unix_ns();
  input.exit.code = 0;
  input.home = dir / "home";
  auto dep_info = artifact_cache::read_dep_info(out / "u-1.d");
  ASSERT_TRUE(dep_info) << dep_info.error().message;
  input.dep_info = *dep_info;
  const auto record = wrapper::event_record(input, env);
  // Only SITE gets a digest, the first 16 hex digits of the SHA-256 of its value.
  EXPECT_EQ(util::json_compact(record.at("inputs").at("env_deps")),
            R"([{"name":"DATABASE_URL","set":true,"value_sha":null},{"name":"PROXY","set":true,"value_sha":null},)"
            R"({"name":"SITE","set":true,"value_sha":")" +
                util::sha256_hex("https://db/x").substr(0, 16) + R"("}])");
}

// A unit's output directory and dep-info file written by hand, with times
// set around the run's start.
TEST(WrapperEvent, OutputsAndInputsOfACompile) {
  TempDir dir;
  artifact_cache::UnitEnv env;
  env.cwd = dir.path();
  env.vars = {{"CARGO_MANIFEST_DIR", dir.path().string()}, {"OUT_DIR", (dir / "target/out").string()}};
  fs::path out = dir / "target/deps";
  fs::create_directories(out);
  std::uint64_t start = util::now_unix_ns();
  // Writes a one-byte file and moves its modification time offset_ms from now, so files can be
  // dated before or after the run's start.
  auto at = [&](const fs::path& file, std::int64_t offset_ms) {
    util::write_bytes(file, "x");
    auto when = fs::file_time_type::clock::now() + std::chrono::milliseconds(offset_ms);
    fs::last_write_time(file, when);
  };
  at(out / "libu-1.rlib", -3000);   // left over from an earlier build
  at(out / "libu-1.rmeta", -1500);  // inside the 2-second window
  util::write_bytes(dir / "src/lib.rs", "pub fn f() {}\n");
  // 8 MiB plus one byte is 8,388,609 bytes, just over the size that is hashed, so this input's sha
  // is null.
  util::write_bytes(dir / "big.bin", std::string(8 * 1024 * 1024 + 1, 'b'));
  util::write_bytes(dir / "target/out/gen.rs", "// generated\n");
  // Beside OUT_DIR, not in it: its name only begins with OUT_DIR's text.
  util::write_bytes(dir / "target/output.rs", "// written by hand\n");
  // The dep-info lists local, oversized, generated, look-alike, missing and registry inputs, then
  // a secret-named, an empty and an unset env-dep.
  util::write_bytes(out / "u-1.d", (out / "libu-1.rmeta").string() + ": src/lib.rs big.bin " +
                                       (dir / "target/out/gen.rs").string() + " " +
                                       (dir / "target/output.rs").string() + " missing.rs " +
                                       (dir / "home/cargo/registry/src/x.rs").string() +
                                       "\n\n# env-dep:A_TOKEN=secret\n# env-dep:PLAIN=\n# env-dep:UNSET\n");

  wrapper::EventInput input;
  input.compiler = "rustc";
  input.args = {"--crate-name", "u", "src/lib.rs", "-C", "extra-filename=-1", "--out-dir", out.string()};
  input.start_wall_ns = start;
  input.dur_ns = 5;
  input.exit.code = 0;
  input.home = dir / "home";
  auto dep_info = artifact_cache::read_dep_info(out / "u-1.d");
  ASSERT_TRUE(dep_info) << dep_info.error().message;
  input.dep_info = *dep_info;
  auto record = wrapper::event_record(input, env);

  EXPECT_EQ(record.at("kind"), "compile");
  EXPECT_TRUE(record.at("session").is_null());
  EXPECT_FALSE(record.contains("rmeta_ready_ns"));  // written before the start
  const auto& outputs = record.at("outputs").as_array();
  // The rlib predates the window and is dropped; the rmeta and the dep-info file remain.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].at("file"), "libu-1.rmeta");
  EXPECT_EQ(outputs[1].at("file"), "u-1.d");
  const auto& inputs = record.at("inputs").as_object();
  EXPECT_EQ(util::json_compact(inputs.at("local").at(0).at("path")), "\"src/lib.rs\"");
  // A local input's sha is the first 16 hex digits of the SHA-256 of its contents.
  EXPECT_EQ(inputs.at("local").at(0).at("sha").as_string(), util::sha256_hex("pub fn f() {}\n").substr(0, 16));
  EXPECT_TRUE(inputs.at("local").at(1).at("sha").is_null());  // over 8 MiB
  ASSERT_EQ(inputs.at("local").as_array().size(), 3u);        // the missing file is left out
  EXPECT_EQ(inputs.at("local").at(2).at("path").as_string(), (dir / "target/output.rs").string());
  ASSERT_EQ(inputs.at("generated").as_array().size(), 1u);
  EXPECT_EQ(inputs.at("generated").at(0).at("path").as_string(), (dir / "target/out/gen.rs").string());
  // The registry input under home is only counted, not listed.
  EXPECT_EQ(inputs.at("external_count"), 1);
  // A secret-named variable keeps no digest, an empty value gets the digest of "", and an unset
  // one is marked not set.
  EXPECT_EQ(util::json_compact(inputs.at("env_deps")),
            R"([{"name":"A_TOKEN","set":true,"value_sha":null},{"name":"PLAIN","set":true,"value_sha":")" +
                util::sha256_hex("").substr(0, 16) + R"("},{"name":"UNSET","set":false,"value_sha":null}])");

  // A failed compile keeps its outputs but lists no inputs; Cargo's probes are probes.
  input.exit.code = 1;
  EXPECT_FALSE(wrapper::event_record(input, env).contains("inputs"));
  // A registry unit's event lists none either.
  input.exit.code = 0;
  // A manifest directory inside the registry marks a registry unit.
  env.vars["CARGO_MANIFEST_DIR"] = (dir / "home/cargo/registry/src/x").string();
  EXPECT_FALSE(wrapper::event_record(input, env).contains("inputs"));
  // Crate name ___ makes the event a probe, and its arguments are left out.
  input.args = {"--crate-name", "___", "--out-dir", out.string()};
  auto probe = wrapper::event_record(input, env);
  EXPECT_EQ(probe.at("kind"), "probe");
  EXPECT_FALSE(probe.contains("args"));
}

TEST(WrapperEvent, ArgumentFilesAreExpandedAndSecretsHidden) {
  TempDir dir;
  // Lines may end in CRLF; the \r does not end up in "from_file".
  util::write_bytes(dir / "args", "--crate-name\r\nfrom_file\n--cfg\n");
  wrapper::EventInput input;
  input.compiler = "rustc";
  // A bare "@" and an @ naming a missing file are kept as written. API_TOKEN's value is redacted.
  input.args = {"@" + (dir / "args").string(), "@", "@" + (dir / "none").string(), "API_TOKEN=abc"};
  auto record = wrapper::event_record(input, artifact_cache::UnitEnv{});
  EXPECT_EQ(util::json_compact(record.at("args")),
            R"(["--crate-name","from_file","--cfg","@","@)" + (dir / "none").string() + R"(","API_TOKEN=<redacted>"])");
  EXPECT_EQ(record.at("kind"), "compile");
  // Event file names begin with the number zero-padded to 20 digits, then a dash.
  EXPECT_EQ(wrapper::event_file_name(42).substr(0, 21), "00000000000000000042-");
}

}  // namespace
