#include <gtest/gtest.h>

#include "renderer_fixture.hpp"
#include "ui/stored_output.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;

// A stored build with three dead_code warnings in "demo", one unused_imports
// warning in "util", Cargo's standard error and a build script's warning,
// kept by the renderer and written as the session writes it.
class StoredOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_files(dir_->path(), warnings_only());
    auto args = rendered_args({"build"});
    args.back() = "term.color=\"always\"";
    build_ = new RunResult(run_cargo(dir_->path(), args));
    ASSERT_EQ(build_->code, 0) << build_->err;
    auto rendered = render_transcript(build_params(), build_->out, build_->err, finished(0));
    ASSERT_TRUE(ui::write_stored_output(dir_->path() / "session", ui::stored_output_text(rendered.result.kept)));
  }
  static void TearDownTestSuite() {
    delete build_;
    delete dir_;
  }

  static std::vector<boost::json::value> records() {
    auto read = ui::stored_output_path(dir_->path() / "session");
    EXPECT_TRUE(read);
    return read ? *read : std::vector<boost::json::value>{};
  }

  // What a replay printed on standard output (a file here) and its count.
  template <typename Replay>
  static std::pair<std::string, std::uint64_t> printed(Replay replay) {
    TempDir out;
    std::uint64_t count = 0;
    {
      Redirect to_file(STDOUT_FILENO, out / "stdout");
      count = replay();
    }
    return {read_text(out / "stdout"), count};
  }

  static TempDir* dir_;
  static RunResult* build_;
};
TempDir* StoredOutput::dir_ = nullptr;
RunResult* StoredOutput::build_ = nullptr;

TEST_F(StoredOutput, DiagnosticsByLevelCrateAndLint) {
  auto all = records();
  struct Case {
    std::optional<std::string> crate, lint;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4}, {std::nullopt, "dead_code", 3},  {"util", std::nullopt, 1},
      {"demo", "unused_imports", 0},   {"demo#0.1.0", std::nullopt, 3}, {"zelko-test", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto [text, count] = printed([&] { return ui::replay_stored_diagnostics(all, "warning", c.crate, c.lint); });
    EXPECT_EQ(count, c.want) << c.crate.value_or("-") << " " << c.lint.value_or("-");
    // A redirected output gets no escape sequences, CARGO_TERM_COLOR or not.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  const util::Environment always(EnvVars{{"CARGO_TERM_COLOR", "always"}});
  auto [text, count] =
      printed([&] { return ui::replay_stored_diagnostics(all, "warning", "util", std::nullopt, always); });
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(text.starts_with("warning: unused import: `std::collections::HashMap`\n")) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(printed([&] { return ui::replay_stored_diagnostics(all, "error", std::nullopt, std::nullopt); }).second,
            0u);
}

TEST_F(StoredOutput, CompilerSummariesAreNeverReplayed) {
  auto record = [](std::string_view message) {
    boost::json::object diagnostic{{"message", message}, {"code", nullptr}, {"level", "warning"}, {"rendered", "x"}};
    boost::json::object line{{"reason", "compiler-message"}, {"target", {{"name", "demo"}}}, {"message", diagnostic}};
    return boost::json::value{{"s", "out"}, {"l", util::json_compact(line)}};
  };
  std::vector<boost::json::value> records = {record("3 warnings emitted"), record("aborting"), record("abort"),
                                             record("aborting due to 1 previous error"), record("a real one")};
  auto [text, count] =
      printed([&] { return ui::replay_stored_diagnostics(records, "warning", std::nullopt, std::nullopt); });
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(text, "x\nx\n");
}

TEST_F(StoredOutput, LogRawAndStripped) {
  auto all = records();
  auto [raw, ignored] = printed([&] {
    ui::replay_stored_log(all, true);
    return 0;
  });
  std::string want_raw;
  for (const auto& record : all) want_raw += util::json_str_field(record, "l") + "\n";
  EXPECT_EQ(raw, want_raw);
  EXPECT_NE(raw.find("{\"reason\""), std::string::npos);
  EXPECT_NE(raw.find('\x1b'), std::string::npos);

  auto [plain, none] = printed([&] {
    ui::replay_stored_log(all, false);
    return 0;
  });
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find("{\"reason\""), std::string::npos);
  EXPECT_NE(plain.find("   Compiling demo v0.1.0"), std::string::npos) << plain;
  EXPECT_NE(plain.find("warning: function `a` is never used"), std::string::npos) << plain;
  EXPECT_NE(plain.find("warning: util@0.1.0: hello from the build script"), std::string::npos) << plain;
}

TEST_F(StoredOutput, MissingFileAndMalformedLines) {
  TempDir dir;
  auto missing = ui::stored_output_path(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message,
      "this run's output was not stored: it was not rendered by Zelkorin (not a terminal, or output = \"cargo\"), "
      "or its raw events were pruned");
  std::ofstream(dir / "cargo-output.jsonl")
      << "{\"s\":\"err\",\"l\":\"a\"}\nnot json\n{\"s\":\"err\"}\n{\"l\":\"out\"}";
  auto read = ui::stored_output_path(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 3u);
  auto [text, ignored] = printed([&] {
    ui::replay_stored_log(*read, false);
    return 0;
  });
  EXPECT_EQ(text, "a\n\n");
}

// Cargo names a registry or proxy URL with its password in its own errors;
// the stored log keeps the line with the user information hidden.
TEST_F(StoredOutput, PasswordsInUrlsAreNotStored) {
  TempDir dir;
  const std::vector<ui::KeptLine> kept = {
      {true, "error: failed to get `x` from http://ann:hunter2@registry.example/index (and https://h/p)"},
      {false, "{\"reason\":\"compiler-message\",\"url\":\"ssh://git:pw@host/r.git\"}"},
      {true, "plain line, an @ but no URL"},
  };
  ASSERT_TRUE(ui::write_stored_output(dir.path(), ui::stored_output_text(kept)));
  EXPECT_EQ(read_text(dir / "cargo-output.jsonl").find("hunter2"), std::string::npos);
  auto read = ui::stored_output_path(dir.path());
  ASSERT_TRUE(read);
  auto [raw, ignored] = printed([&] {
    ui::replay_stored_log(*read, true);
    return 0;
  });
  EXPECT_EQ(raw,
            "error: failed to get `x` from http://<redacted>@registry.example/index (and https://h/p)\n"
            "{\"reason\":\"compiler-message\",\"url\":\"ssh://<redacted>@host/r.git\"}\n"
            "plain line, an @ but no URL\n");
}

}  // namespace
