#include "ui/ui.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::EnvVars;

TEST(StatusLine, LabelFieldAndColour) {
  EXPECT_EQ(ui::format_status_label(StatusLevel::Ok, "Built", false), "OK   Built");
  EXPECT_EQ(ui::format_status_label(StatusLevel::Fail, "Built", false), "FAIL Built");
  EXPECT_EQ(ui::format_status_label(StatusLevel::Note, "", false), "NOTE");
  EXPECT_EQ(ui::format_status_label(StatusLevel::Ok, "", false), "OK");
  EXPECT_EQ(ui::format_status_label(StatusLevel::Ok, "Built", true), "\x1b[1;32mOK  \x1b[0m Built");
  EXPECT_EQ(ui::format_status_label(StatusLevel::Warn, "", true), "\x1b[1;33mWARN\x1b[0m");
  EXPECT_EQ(ui::dim_text("x", true), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(ui::dim_text("x", false), "x");
}

TEST(Colour, EnvironmentVetoThenTerminalThenAlways) {
  // The test's streams are not terminals.
  struct Case {
    std::optional<std::string> no_color, term_color;
    bool colour;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "always", true}, {"", "always", true}, {"0", "always", false},
      {std::nullopt, "never", false},      {std::nullopt, "auto", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (c.no_color) vars.emplace_back("NO_COLOR", *c.no_color);
    if (c.term_color) vars.emplace_back("CARGO_TERM_COLOR", *c.term_color);
    EXPECT_EQ(ui::colour_for_stream(ui::StdStream::Err, util::Environment(std::move(vars))), c.colour)
        << c.no_color.value_or("-") << " " << c.term_color.value_or("-");
  }
}

TEST(TerminalWidth, ParsesColumns) {
  struct Case {
    std::optional<std::string> columns;
    unsigned width;
  } cases[] = {
      {"+80", 80}, {"-5", 100}, {"80x", 100}, {"", 100}, {std::nullopt, 100}, {"0", 0}, {"99999999999999999999", 100}};
  for (const auto& c : cases) {
    // Unset on a terminal, the terminal's width counts (the terminal tests show it).
    if (!c.columns && platform::is_terminal(ui::StdStream::Err)) continue;
    const util::Environment env = c.columns ? util::Environment(EnvVars{{"COLUMNS", *c.columns}}) : util::Environment();
    EXPECT_EQ(ui::terminal_width(ui::StdStream::Err, env), c.width) << c.columns.value_or("unset");
  }
}

TEST(TimedText, DetailsAndElapsed) {
  EXPECT_EQ(ui::format_timed_text("", {}, true, 1'230'000'000), "[1.23s]");
  EXPECT_EQ(ui::format_timed_text("", {"a", "b"}, false, 0), "a, b");
  EXPECT_EQ(ui::format_timed_text("Built", {"a", "b"}, true, 60'000'000'000), "Built: a, b [1m00.0s]");
  EXPECT_EQ(ui::format_timed_text("Built", {}, true, 400'000), "Built [0ms]");
  EXPECT_EQ(ui::format_timed_text("Built", {}, true, 59'999'000'000), "Built [1m00.0s]");
}

}  // namespace
