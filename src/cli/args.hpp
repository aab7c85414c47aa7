#pragma once
// Parsing a command's own arguments: options anywhere among the words, the
// first "--" ending them, and every word left over refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace cli {

struct CommandArgs {
  std::vector<std::string> words;     // before the first "--", as UTF-8 (lossy)
  std::vector<std::string> trailing;  // after it, unchanged
};

CommandArgs split_command_args(const std::vector<std::string>& args);

// The first occurrence of `--name VALUE` or `--name=VALUE`, removed.
util::Result<std::optional<std::string>> take_option_value(CommandArgs& args, std::string_view name);
// Every occurrence of `--name VALUE` or `--name=VALUE`, removed, in order.
util::Result<std::vector<std::string>> take_repeated_option(CommandArgs& args, std::string_view name);
bool take_flag(CommandArgs& args, std::string_view flag);
// The first word that is empty or does not begin with "-", removed.
std::optional<std::string> take_positional(CommandArgs& args);
util::Result<void> reject_extra_args(CommandArgs args);

}  // namespace cli
