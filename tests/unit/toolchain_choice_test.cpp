// The toolchain choice: precedence of its four sources, and errors that stop
// it instead of falling through.

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "support.hpp"
#include "toolchain/choice.hpp"
#include "toolchain/record.hpp"
#include "toolchain/state.hpp"
#include "util/atomic_file.hpp"

namespace {

using testing_support::EnvVars;

using namespace testing_support;
using namespace toolchain;

struct Fixture {
  TempDir home;
  TempDir work;
  fs::path dir = work / "project/src";
  Fixture() { fs::create_directories(dir); }
};

TEST(ToolchainChoice, OverrideBeatsEnvironmentAndFile) {
  Fixture f;
  util::write_bytes(f.work / "project/rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\n");
  const util::Environment env(EnvVars{{"RUSTUP_TOOLCHAIN", "beta"}});
  auto choice = choose_toolchain(f.home.path(), f.dir, "nightly", env);
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(format_toolchain_spec(choice->spec), "nightly");
  EXPECT_EQ(format_choice_source(choice->source), "`+toolchain` argument");
  EXPECT_EQ(session::describe_toolchain_source(choice->source), "`+toolchain` argument");
  EXPECT_FALSE(choice->file_request);

  // An empty override is used, and fails like any bad name.
  auto empty = choose_toolchain(f.home.path(), f.dir, "", env);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "`` is not a toolchain: the name is empty");

  // Without the override the variable decides.
  choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(format_toolchain_spec(choice->spec), "beta");
  EXPECT_EQ(format_choice_source(choice->source), "RUSTUP_TOOLCHAIN");
}

TEST(ToolchainChoice, FileInAParentDecidesWithItsRequest) {
  Fixture f;
  fs::path file = f.work / "project/rust-toolchain.toml";
  util::write_bytes(
      file,
      "[toolchain]\nchannel = \"1.98\"\ncomponents = [\"clippy\"]\ntargets = [\"wasm32-unknown-unknown\"]\n"
      "profile = \"complete\"\n");
  // An empty variable counts as unset.
  const util::Environment env(EnvVars{{"RUSTUP_TOOLCHAIN", ""}});
  auto choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(format_toolchain_spec(choice->spec), "1.98");
  EXPECT_EQ(format_choice_source(choice->source), file.string());
  EXPECT_EQ(session::describe_toolchain_source(choice->source), file.string());
  ASSERT_TRUE(choice->file_request);
  EXPECT_EQ(choice->file_request->components, std::vector<std::string>{"clippy"});
  EXPECT_EQ(choice->file_request->targets, std::vector<std::string>{"wasm32-unknown-unknown"});
  EXPECT_EQ(choice->file_request->profile, ToolchainProfile::Complete);
}

TEST(ToolchainChoice, BadVariableIsAnErrorAndDoesNotFallThrough) {
  Fixture f;
  util::write_bytes(f.work / "project/rust-toolchain.toml", "[toolchain]\nchannel = \"stable\"\n");
  {
    const util::Environment env(EnvVars{{"RUSTUP_TOOLCHAIN", "1.98-2024-01-01"}});
    auto choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().message, "RUSTUP_TOOLCHAIN: `1.98-2024-01-01` is not a toolchain: a release is not dated");
  }
  {
    const util::Environment env(EnvVars{{"RUSTUP_TOOLCHAIN", "nightly\xff\n"}});
    auto choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().message, "RUSTUP_TOOLCHAIN is not UTF-8: \"nightly\\xFF\\n\"");
  }
  {
    // Valid characters around the bad bytes stay; a cut-off sequence shows byte by byte.
    const util::Environment env(EnvVars{{"RUSTUP_TOOLCHAIN", "\xc3\xa9\xe2\x82\xc0\xaf\"\xef\xbf\xbd"}});
    auto choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().message,
              "RUSTUP_TOOLCHAIN is not UTF-8: \"\xc3\xa9\\xE2\\x82\\xC0\\xAF\\\"\xef\xbf\xbd\"");
  }
}

TEST(ToolchainChoice, DefaultWithoutStateIsStableAndWritesNothing) {
  Fixture f;
  const util::Environment env;
  auto choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(format_toolchain_spec(choice->spec), "stable");
  EXPECT_EQ(format_choice_source(choice->source), "default toolchain");
  EXPECT_FALSE(choice->file_request);
  EXPECT_TRUE(fs::is_empty(f.home.path()));
}

TEST(ToolchainChoice, StoredDefaultDecidesAndAnInvalidOneFails) {
  Fixture f;
  const util::Environment env;
  fs::path state = toolchains_dir(f.home.path()) / "channels.json";
  util::write_bytes(state, R"({"format": 1, "default": "nightly-2024-05-01", "channels": {}, "linked": {}})");
  auto choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(format_toolchain_spec(choice->spec), "nightly-2024-05-01");

  util::write_bytes(state, R"({"format": 1, "default": "no/good", "channels": {}, "linked": {}})");
  choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message,
            "the default toolchain: `no/good` is not a toolchain: a toolchain directory is named by its absolute path");

  // A state file that is not the program's fails the choice with its message.
  util::write_bytes(state, "[]");
  choice = choose_toolchain(f.home.path(), f.dir, std::nullopt, env);
  ASSERT_FALSE(choice);
  EXPECT_NE(choice.error().message.find("is not Zelkorin's toolchain state (unknown format)"), std::string::npos);
}

}  // namespace
