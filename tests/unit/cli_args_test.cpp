// A command's own arguments: options anywhere, "--" ending them, leftovers
// refused with the word quoted.

#include <gtest/gtest.h>

#include "cli/args.hpp"

namespace {

using cli::CommandArgs;

TEST(CommandArgs, SplitTakeAndReject) {
  CommandArgs args = cli::split_command_args({"--run", "--format", "json", "--", "--format", "--"});
  EXPECT_EQ(args.trailing, (std::vector<std::string>{"--format", "--"}));
  // The value of an option is the next word, whatever it looks like.
  EXPECT_EQ(cli::take_option_value(args, "--run").value(), "--format");
  EXPECT_EQ(args.words, std::vector<std::string>{"json"});

  args = cli::split_command_args({"--format", "json", "--run"});
  EXPECT_EQ(cli::take_option_value(args, "--format").value(), "json");
  auto missing = cli::take_option_value(args, "--run");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "--run needs a value");

  args = cli::split_command_args({"--format=text", "--format=json", "a", "--x", "b"});
  EXPECT_EQ(cli::take_option_value(args, "--format").value(), "text");
  EXPECT_EQ(cli::take_option_value(args, "--limit").value(), std::nullopt);
  EXPECT_EQ(cli::take_positional(args), "a");
  EXPECT_EQ(cli::take_positional(args), "b");
  EXPECT_EQ(cli::take_positional(args), std::nullopt);
  EXPECT_TRUE(cli::take_flag(args, "--x"));
  auto rejected = cli::reject_extra_args(args);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "unexpected argument \"--format=json\"; see `zelko help`");
  EXPECT_TRUE(cli::reject_extra_args(cli::split_command_args({"--", "anything"})));
  auto odd = cli::reject_extra_args(cli::split_command_args({"a\"b\n\xff"}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unexpected argument \"a\\\"b\\n\xef\xbf\xbd\"; see `zelko help`");
}

}  // namespace
