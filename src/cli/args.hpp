#pragma once
// Parsing a command's own arguments: options anywhere among the words, the
// first "--" ending them, and every word left over refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "store/store.hpp"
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

// `--format`, one of `allowed` exactly; "text" when it is not given.
util::Result<std::string> parse_format_option(CommandArgs& args, std::span<const std::string_view> allowed);
// `--limit` as an unsigned 64-bit number, or nothing when it is not given.
util::Result<std::optional<std::uint64_t>> parse_limit_option(CommandArgs& args);
// The option as an unsigned 32-bit number, or nothing when it is not given.
util::Result<std::optional<std::uint32_t>> parse_count_option(CommandArgs& args, std::string_view name);

// Which recorded run a command looks at: `--run REF` or `--benchmark ID`.
struct RunSelection {
  std::optional<std::string> run;
  std::optional<std::string> benchmark;
};
util::Result<RunSelection> parse_run_or_benchmark(CommandArgs& args);

}  // namespace cli
