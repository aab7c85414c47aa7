#pragma once
// Parsing a command's own arguments: options anywhere among the words, the
// first "--" ending them, and every word left over refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config.hpp"
#include "store.hpp"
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

// `--format` among the allowed formats; "text" when it is not given.
util::Result<std::string> parse_format_option(CommandArgs& args, const std::vector<std::string_view>& allowed);
// `--limit` as an unsigned 64-bit number, or nothing when it is not given.
util::Result<std::optional<std::uint64_t>> parse_limit_option(CommandArgs& args);

// What a handler works in: the current directory, its settings and the
// store of its workspace (or of no workspace).
struct CommandContext {
  std::filesystem::path cwd;
  config::EffectiveSettings settings;
  store::WorkspaceStore store;
};
util::Result<CommandContext> command_context();

// The value on standard output as pretty JSON with a final line feed, its
// paths shown as placeholders.
void print_json(const CommandContext& context, const boost::json::value& value);

}  // namespace cli
