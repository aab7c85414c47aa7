// A command's own arguments: options anywhere, "--" ending them, leftovers
// refused with the word quoted.

#include <gtest/gtest.h>

#include "cli/args.hpp"

namespace {

using cli::CommandArgs;

TEST(CommandArgs, SplitTakeAndReject) {
  // Everything after the first `--` goes to `trailing` untouched, even option-like words and a
  // second `--`; only the words before it are open to taking.
  CommandArgs args = cli::split_command_args({"--run", "--format", "json", "--", "--format", "--"});
  EXPECT_EQ(args.trailing, (std::vector<std::string>{"--format", "--"}));
  // The value of an option is the next word, whatever it looks like.
  EXPECT_EQ(cli::take_option_value(args, "--run").value(), "--format");
  // Taking an option removes both it and its value from `words`, leaving only `json`.
  EXPECT_EQ(args.words, std::vector<std::string>{"json"});

  args = cli::split_command_args({"--format", "json", "--run"});
  EXPECT_EQ(cli::take_option_value(args, "--format").value(), "json");
  // An option given as the last word has no value and yields an error.
  auto missing = cli::take_option_value(args, "--run");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "--run needs a value");

  args = cli::split_command_args({"--format=text", "--format=json", "a", "--x", "b"});
  EXPECT_EQ(cli::take_option_value(args, "--format").value(), "text");
  // An absent option is a success holding no value, unlike a dangling one.
  EXPECT_EQ(cli::take_option_value(args, "--limit").value(), std::nullopt);
  // Positionals come back in order, passing over option-like words such as `--x`, and then run out
  // as nullopt.
  EXPECT_EQ(cli::take_positional(args), "a");
  EXPECT_EQ(cli::take_positional(args), "b");
  EXPECT_EQ(cli::take_positional(args), std::nullopt);
  EXPECT_TRUE(cli::take_flag(args, "--x"));
  // Leftovers are refused by naming the first one, here the unused `--format=json`.
  auto rejected = cli::reject_extra_args(args);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "unexpected argument \"--format=json\"; see `zelko help`");
  // Words after `--` are never counted as leftovers.
  EXPECT_TRUE(cli::reject_extra_args(cli::split_command_args({"--", "anything"})));
  // In the message the quote and newline are escaped with backslashes and the byte outside UTF-8
  // is replaced.
  auto odd = cli::reject_extra_args(cli::split_command_args({"a\"b\n\xff"}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unexpected argument \"a\\\"b\\n\xef\xbf\xbd\"; see `zelko help`");
}

constexpr std::string_view kTextJson[] = {"text", "json"};

TEST(CommandArgs, FormatOption) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;  // the format, or the error text
    bool ok;
  };
  // Without `--format` the result is text; matching is case-sensitive, and an empty `=` value is
  // checked against the list rather than reported as missing.
  const Case cases[] = {
      {{}, "text", true},
      {{"--format", "json"}, "json", true},
      {{"--format=json"}, "json", true},
      {{"--format"}, "--format needs a value", false},
      {{"--format", "JSON"}, "--format must be one of text, json", false},
      {{"--format="}, "--format must be one of text, json", false},
  };
  for (const auto& c : cases) {
    CommandArgs args = cli::split_command_args(c.words);
    auto format = cli::parse_format_option(args, kTextJson);
    ASSERT_EQ(bool(format), c.ok) << c.expected;
    EXPECT_EQ(c.ok ? *format : format.error().message, c.expected);
  }
  // Only the first occurrence is taken; the second is left to be refused.
  CommandArgs twice = cli::split_command_args({"--format", "text", "--format", "json"});
  EXPECT_EQ(cli::parse_format_option(twice, kTextJson).value(), "text");
  EXPECT_EQ(twice.words, (std::vector<std::string>{"--format", "json"}));
}

TEST(CommandArgs, NumberOptions) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> limit;  // nothing: refused
    bool fits_count;
  };
  // `--limit` takes any 64-bit unsigned decimal with an optional `+`, while a count stops at
  // 4294967295, the largest 32-bit unsigned value; a sign after `+`, fractions, empty text and
  // overflow are all refused with the same message.
  const Case cases[] = {
      {"0", 0, true},
      {"+7", 7, true},
      {"4294967295", 4294967295ULL, true},
      {"4294967296", 4294967296ULL, false},
      {"18446744073709551615", 18446744073709551615ULL, false},
      {"18446744073709551616", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"+-1", std::nullopt, false},
      {"+", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {"", std::nullopt, false},
      {"abc", std::nullopt, false},
  };
  // Each value is tried in the `=` form for `--limit` and as a separate word for `--reps`.
  for (const auto& c : cases) {
    CommandArgs args = cli::split_command_args({"--limit=" + c.value});
    auto limit = cli::parse_limit_option(args);
    if (c.limit) {
      ASSERT_TRUE(limit) << c.value;
      EXPECT_EQ(*limit, c.limit);
    } else {
      ASSERT_FALSE(limit) << c.value;
      EXPECT_EQ(limit.error().message, "--limit expects a number, got \"" + c.value + "\"");
    }
    CommandArgs count_args = cli::split_command_args({"--reps", c.value});
    auto count = cli::parse_count_option(count_args, "--reps");
    EXPECT_EQ(bool(count), c.fits_count) << c.value;
    if (!count) {
      EXPECT_EQ(count.error().message, "--reps expects a number, got \"" + c.value + "\"");
    }
  }
  CommandArgs none = cli::split_command_args({});
  // No `--limit` at all is a success holding nothing.
  EXPECT_EQ(cli::parse_limit_option(none).value(), std::nullopt);
}

TEST(CommandArgs, RunOrBenchmark) {
  CommandArgs both = cli::split_command_args({"--benchmark", "B", "--run", "latest"});
  auto refused = cli::parse_run_or_benchmark(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "--run and --benchmark are mutually exclusive");

  CommandArgs run = cli::split_command_args({"--run=latest~1"});
  auto selection = cli::parse_run_or_benchmark(run);
  ASSERT_TRUE(selection);
  // The run reference is kept verbatim, suffix included.
  EXPECT_EQ(selection->run, "latest~1");
  EXPECT_EQ(selection->benchmark, std::nullopt);

  // The error of `--run` is the one shown, before `--benchmark` is looked at.
  CommandArgs dangling = cli::split_command_args({"--benchmark", "--run"});
  EXPECT_EQ(cli::parse_run_or_benchmark(dangling).error().message, "--run needs a value");
}

}  // namespace
