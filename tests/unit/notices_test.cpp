#include <chrono>

#include <gtest/gtest.h>

#include "renderer_fixture.hpp"
#include "session/support.hpp"
#include "ui/notices.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Notices : public ::testing::Test {
 protected:
  // What the call printed on standard error.
  template <typename Show>
  std::string shown(Show show) {
    TempDir out;
    {
      Redirect to_file(STDERR_FILENO, out / "stderr");
      show();
    }
    return read_text(out / "stderr");
  }
  void age_marker(const std::string& kind, std::chrono::seconds age) {
    fs::last_write_time(home / "notices" / kind, fs::file_time_type::clock::now() - age);
  }

  TempDir home;
  ScopedEnv zelko_home{"ZELKO_HOME", home.path().string()};
  ScopedEnv no_colour{"NO_COLOR", "1"};
};

TEST_F(Notices, HourlyNotice) {
  auto show = [&] { ui::show_notice_hourly("disk-full", "the disk is nearly full"); };
  EXPECT_EQ(shown(show), "NOTE the disk is nearly full\n");
  EXPECT_EQ(fs::file_size(home / "notices" / "disk-full"), 0u);
  EXPECT_EQ(shown(show), "");
  age_marker("disk-full", 59min);
  EXPECT_EQ(shown(show), "");
  age_marker("disk-full", 60min);
  EXPECT_EQ(shown(show), "NOTE the disk is nearly full\n");
  EXPECT_EQ(shown(show), "");
  fs::remove(home / "notices" / "disk-full");
  EXPECT_EQ(shown(show), "NOTE the disk is nearly full\n");
}

TEST_F(Notices, OneTimeNotice) {
  const std::string tail = " restored from Zelkorin's cache include code their build script generated in another target "
                           "directory: panic messages and debug information for that code name that directory. Program "
                           "behaviour is the same. (Shown once; `mode = \"compat\"` builds everything here.)\n";
  EXPECT_EQ(shown([] { ui::show_foreign_out_dir_notice(1); }), "NOTE 1 crate" + tail);
  age_marker("foreign-out-dir", 48h);
  EXPECT_EQ(shown([] { ui::show_foreign_out_dir_notice(3); }), "");
  fs::remove(home / "notices" / "foreign-out-dir");
  EXPECT_EQ(shown([] { ui::show_foreign_out_dir_notice(3); }), "NOTE 3 crates" + tail);
}

TEST_F(Notices, HomeThatCannotHoldMarkers) {
  // A file where the notices directory should be: the notice still shows, every time.
  std::ofstream(home / "notices") << "";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(shown([] { ui::show_notice_hourly("disk-full", "full"); }), "NOTE full\n");
}

TEST(CargoArgs, PushBeforeTheSeparator) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(ui::push_cargo_arg({"build", "--", "--nocapture"}, "--message-format=json"),
            (Args{"build", "--message-format=json", "--", "--nocapture"}));
  EXPECT_EQ(ui::push_cargo_arg({"build", "-p", "demo"}, "--message-format=json"),
            (Args{"build", "-p", "demo", "--message-format=json"}));
  {
    ScopedEnv no_colour("NO_COLOR", "1");
    EXPECT_EQ(ui::message_format_arg(), "--message-format=json");
  }
  ScopedEnv colour("NO_COLOR", std::nullopt);
  ScopedEnv term("CARGO_TERM_COLOR", std::nullopt);
  EXPECT_EQ(ui::message_format_arg(), "--message-format=json-diagnostic-rendered-ansi");
}

TEST(SessionSupport, ArgumentsBeforeTheSeparator) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(session::args_before_separator({"test", "--", "--nocapture"}, {"--no-run"}), (Args{"test", "--no-run"}));
  EXPECT_EQ(session::args_before_separator({"run"}, {}), (Args{"run"}));
  EXPECT_EQ(session::args_before_separator({"--", "x"}, {"--no-run"}), (Args{"--no-run"}));
}

TEST(SessionSupport, EnvironmentLinesAndPairs) {
  ScopedEnv oldpwd("OLDPWD", "/old");
  ScopedEnv underscore("_", "/usr/bin/x");
  ScopedEnv pwd("PWD", "/now");
  ScopedEnv empty("ZELKO_TEST_EMPTY_VALUE", "");
  ScopedEnv flags("RUSTFLAGS", "-C opt-level=1");
  ScopedEnv profile("CARGO_PROFILE_DEV_DEBUG", "0");
  ScopedEnv other("NOT_A_BUILD_VAR", "x");
  auto lines = session::replay_env_lines();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("env=PWD=/now"));
  EXPECT_TRUE(has("env=ZELKO_TEST_EMPTY_VALUE="));
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("env=OLDPWD=") || l.starts_with("env=_="); }));

  auto pairs = session::build_env_vars();
  auto named = [&](const std::string& name) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
  };
  EXPECT_TRUE(named("RUSTFLAGS"));
  EXPECT_TRUE(named("CARGO_PROFILE_DEV_DEBUG"));
  EXPECT_FALSE(named("NOT_A_BUILD_VAR"));

  session::EnvPairs sorted = {{"A", "2"}, {"A", "10"}, {"B", "1"}, {"AB", "1"}};
  session::sort_env_pairs(sorted);
  EXPECT_EQ(sorted, (session::EnvPairs{{"A", "10"}, {"A", "2"}, {"AB", "1"}, {"B", "1"}}));
}

TEST(SessionSupport, CacheHitEvents) {
  TempDir dir;
  write_files(dir.path(), {{"hit.json", R"({"cache":{"result":"hit"},"n":1})"},
                           {"upper.JSON", R"({"cache":{"result":"hit"}})"},
                           {"x.json.tmp", R"({"cache":{"result":"hit"}})"},
                           {"miss.json", R"({"cache":{"result":"miss"}})"},
                           {"broken.json", "not json"}});
  auto hits = session::cache_hit_events(dir.path());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("n"), 1);
  EXPECT_TRUE(session::cache_hit_events(dir / "missing").empty());
}

TEST(SessionSupport, SessionPlaceholder) {
  EXPECT_EQ(session::expand_session_placeholder("reports/{session}.json", "01ABC"), "reports/01ABC.json");
  EXPECT_EQ(session::expand_session_placeholder("{session}-{session}", "01ABC"), "01ABC-01ABC");
  EXPECT_EQ(session::expand_session_placeholder("report.json", "01ABC"), "report.json");
}

}  // namespace
