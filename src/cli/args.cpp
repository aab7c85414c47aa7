#include "cli/args.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/numbers.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace cli {

CommandArgs split_command_args(const std::vector<std::string>& args) {
  CommandArgs split;
  auto end = std::find(args.begin(), args.end(), "--");
  for (auto it = args.begin(); it != end; ++it) split.words.push_back(util::to_valid_utf8(*it));
  if (end != args.end()) split.trailing.assign(end + 1, args.end());
  return split;
}

util::Result<std::optional<std::string>> take_option_value(CommandArgs& args, std::string_view name) {
  auto& words = args.words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == name) {
      if (i + 1 == words.size()) return util::fail(fmt::format("{} needs a value", name));
      std::string value = std::move(words[i + 1]);
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return std::optional<std::string>(std::move(value));
    }
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
      std::string value = word.substr(name.size() + 1);
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
      return std::optional<std::string>(std::move(value));
    }
  }
  return std::optional<std::string>();
}

util::Result<std::vector<std::string>> take_repeated_option(CommandArgs& args, std::string_view name) {
  std::vector<std::string> values;
  for (;;) {
    auto value = take_option_value(args, name);
    if (!value) return tl::unexpected(value.error());
    if (!*value) return values;
    values.push_back(std::move(**value));
  }
}

bool take_flag(CommandArgs& args, std::string_view flag) {
  auto it = std::find(args.words.begin(), args.words.end(), flag);
  if (it == args.words.end()) return false;
  args.words.erase(it);
  return true;
}

std::optional<std::string> take_positional(CommandArgs& args) {
  auto it = std::find_if(args.words.begin(), args.words.end(),
                         [](const std::string& word) { return word.empty() || word.front() != '-'; });
  if (it == args.words.end()) return std::nullopt;
  std::string word = std::move(*it);
  args.words.erase(it);
  return word;
}

util::Result<void> reject_extra_args(CommandArgs args) {
  if (args.words.empty()) return {};
  return util::fail(fmt::format("unexpected argument {}; see `zelko help`", util::quote_text(args.words.front())));
}

namespace {

// The number must be digits only (a "+" may lead): a minus sign is refused
// even where the type would take it.
template <typename T>
util::Result<std::optional<T>> take_number(CommandArgs& args, std::string_view name) {
  auto value = take_option_value(args, name);
  if (!value) return tl::unexpected(value.error());
  if (!*value) return std::optional<T>();
  auto number = util::parse_integer<T>(**value);
  if (!number) return util::fail(fmt::format("{} expects a number, got {}", name, util::quote_text(**value)));
  return std::optional<T>(*number);
}

}  // namespace

util::Result<std::string> parse_format_option(CommandArgs& args, std::span<const std::string_view> allowed) {
  auto value = take_option_value(args, "--format");
  if (!value) return tl::unexpected(value.error());
  if (!*value) return std::string("text");
  if (std::ranges::find(allowed, **value) != allowed.end()) return std::move(**value);
  return util::fail(fmt::format("--format must be one of {}", fmt::join(allowed, ", ")));
}

util::Result<std::optional<std::uint64_t>> parse_limit_option(CommandArgs& args) {
  return take_number<std::uint64_t>(args, "--limit");
}

util::Result<std::optional<std::uint32_t>> parse_count_option(CommandArgs& args, std::string_view name) {
  return take_number<std::uint32_t>(args, name);
}

util::Result<RunSelection> parse_run_or_benchmark(CommandArgs& args) {
  auto run = take_option_value(args, "--run");
  if (!run) return tl::unexpected(run.error());
  auto benchmark = take_option_value(args, "--benchmark");
  if (!benchmark) return tl::unexpected(benchmark.error());
  if (*run && *benchmark) return util::fail("--run and --benchmark are mutually exclusive");
  return RunSelection{std::move(*run), std::move(*benchmark)};
}

}  // namespace cli
