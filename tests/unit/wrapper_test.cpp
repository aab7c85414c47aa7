// The wrapper's settings file, the questions it asks of compiler command
// lines (real ones captured from `cargo build -v`), and dep-info path lists.

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"
#include "wrapper.hpp"

namespace {

using namespace testing_support;
using Args = std::vector<std::string>;

Args split_words(const std::string& line) {
  Args out;
  std::string current;
  bool quoted = false;
  for (char c : line) {
    if (c == '\'') quoted = !quoted;
    else if (c == ' ' && !quoted) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else current += c;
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
const std::string kLib =
    "--crate-name util --edition=2021 util/src/lib.rs --error-format=json --crate-type lib "
    "--emit=dep-info,metadata,link -C embed-bitcode=no -C metadata=0a1b2c -C extra-filename=-0a1b2c "
    "--out-dir /w/target/debug/deps --target x86_64-unknown-linux-gnu -C linker=clang";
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
  EXPECT_EQ(wrapper::flag_value({"--targets", "x"}, "--target"), std::nullopt);
  EXPECT_TRUE(wrapper::user_chose_linker({"-Clink-arg=-fuse-ld=lld"}));
  // Input argument: exactly one positional one.
  EXPECT_EQ(wrapper::input_argument({"src/main.rs", "--out-dir", "target"}), 0u);
  EXPECT_EQ(wrapper::input_argument({"a.rs", "b.rs"}), std::nullopt);
  EXPECT_EQ(wrapper::input_argument({"--emit=link", "src/lib.rs"}), 1u);
  EXPECT_EQ(wrapper::input_argument({"--out-dir=target", "x.rs"}), 1u);
}

TEST(WrapperArgs, DepInfoPathListsAndOrigins) {
  EXPECT_EQ(wrapper::split_dep_paths("src/my\\ file.rs  src/lib.rs"), (Args{"src/my file.rs", "src/lib.rs"}));
  EXPECT_EQ(wrapper::split_dep_paths("C:\\src\\lib.rs"), (Args{"C:\\src\\lib.rs"}));
  EXPECT_EQ(wrapper::split_dep_paths(" \t a\tb "), (Args{"a", "b"}));
  TempDir home;
  ScopedEnv env("ZELKO_HOME", home.path().string());
  EXPECT_TRUE(wrapper::input_origin(home / "cargo/registry/src/x/lib.rs"));
  EXPECT_TRUE(wrapper::input_origin("/opt/rust/lib/rustlib/src/core/lib.rs"));
  EXPECT_FALSE(wrapper::input_origin(home / "cargo/registryx/lib.rs"));
  EXPECT_FALSE(wrapper::input_origin("C:\\rust\\lib\\rustlib\\src\\lib.rs"));
}

TEST(WrapperSettings, RoundTripAndParseErrors) {
  TempDir dir;
  wrapper::Settings settings;
  settings.artifact_cache = "/c/artifacts";
  settings.frontend_threads = 8;
  settings.min_link_store_ns = 300'000'000;
  settings.target_dir = "/t";
  ASSERT_TRUE(wrapper::write_settings(settings, dir.path()));
  EXPECT_EQ(*platform::read_file(dir / "_wrapper.settings"),
            R"({"artifact_cache":"/c/artifacts","frontend_threads":8,"min_link_store_ns":300000000,)"
            R"("linker_dir":null,"early_cutoff":false,"target_dir":"/t"})");
  auto read = wrapper::read_settings(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, settings);

  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"{}", "missing field `min_link_store_ns`"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"extra":1})", "unknown field `extra`"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"early_cutoff":false})", "duplicate field `early_cutoff`"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"frontend_threads":"8"})", "invalid type"},
      {R"({"min_link_store_ns":1,"early_cutoff":true,"frontend_threads":4294967296})", "expected u32"},
      {R"([null,null,1,null,true])", "expected struct Settings with 6 elements"},
      {R"([null,null,1,null,true,null])", ""},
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

  util::write_bytes(dir / "_wrapper.settings", "{}");
  auto bad = wrapper::read_settings(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("is not valid wrapper settings (missing field `min_link_store_ns`); the zelko and "
                                     "zelko-rustc-wrapper binaries may be from different versions"),
            std::string::npos);
  TempDir empty;
  auto missing = wrapper::read_settings(empty.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  settings.linker_dir = fs::path("/bad\xff");
  auto failed = wrapper::write_settings(settings, empty.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

}  // namespace
