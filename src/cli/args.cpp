/*
 * Turns a command's raw arguments into a CommandArgs that each handler then consumes:
 * split_command_args cuts at the first "--", each take_ and parse_ function finds its words and
 * erases them, and reject_extra_args refuses whatever is left, so a handler calls it only after
 * taking everything it knows. command_context gathers the current directory, effective settings
 * and workspace store that commands share. print_json writes a JSON value after redacting its
 * paths.
 */
#include "cli/args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "relocate.hpp"
#include "resolve.hpp"
#include "toolchain/engine.hpp"
#include "ui.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/unicode.hpp"

namespace cli {

// Only the words before "--" are made valid UTF-8; the trailing ones are copied byte for byte. A
// later "--" stays in trailing: {"a","--","b","--"} gives words {"a"} and trailing {"b","--"}.
CommandArgs split_command_args(const std::vector<std::string>& args) {
  CommandArgs split;
  auto end = std::find(args.begin(), args.end(), "--");
  for (auto it = args.begin(); it != end; ++it) split.words.push_back(util::to_valid_utf8(*it));
  if (end != args.end()) split.trailing.assign(end + 1, args.end());
  return split;
}

// Stops at the first match of either form. The spaced form takes the next word whatever it is,
// even one beginning with "-", and fails when the name is the last word. The "=" form needs '='
// right after the name, so "--formats" never matches "--format", and "--limit=" yields an empty
// value. When nothing matches, the words are left untouched.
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

// Takes matches one at a time until none is left, so values keep their order. An error drops the
// values gathered so far, but their words are already erased from args.
util::Result<std::vector<std::string>> take_repeated_option(CommandArgs& args, std::string_view name) {
  std::vector<std::string> values;
  for (;;) {
    auto value = take_option_value(args, name);
    if (!value) return tl::unexpected(value.error());
    if (!*value) return values;
    values.push_back(std::move(**value));
  }
}

// Removes only the first exact match. A repeated flag leaves its copy behind for reject_extra_args
// to refuse, and "--flag=x" never matches.
bool take_flag(CommandArgs& args, std::string_view flag) {
  auto it = std::find(args.words.begin(), args.words.end(), flag);
  if (it == args.words.end()) return false;
  args.words.erase(it);
  return true;
}

// An empty word counts as positional, a lone "-" does not. Options must be taken first, or a value
// given as `--name VALUE` could be taken here as the positional.
std::optional<std::string> take_positional(CommandArgs& args) {
  auto it = std::find_if(args.words.begin(), args.words.end(),
                         [](const std::string& word) { return word.empty() || word.front() != '-'; });
  if (it == args.words.end()) return std::nullopt;
  std::string word = std::move(*it);
  args.words.erase(it);
  return word;
}

// Names only the first leftover word, even when several remain.
util::Result<void> reject_extra_args(CommandArgs args) {
  if (args.words.empty()) return {};
  return util::fail(fmt::format("unexpected argument {}; see `zelko help`", util::quote_text(args.words.front())));
}

// Compares exactly, case included. The default "text" is returned even when it is not in
// `allowed`. The error joins the allowed values with ", ", e.g. {"text","json"} becomes "text,
// json".
util::Result<std::string> parse_format_option(CommandArgs& args, const std::vector<std::string_view>& allowed) {
  auto format = take_option_value(args, "--format");
  if (!format) return util::fail(format.error());
  if (!*format) return std::string("text");
  if (std::ranges::find(allowed, **format) != allowed.end()) return **format;
  std::string list;
  for (auto entry : allowed) list += (list.empty() ? "" : ", ") + std::string(entry);
  return util::fail(fmt::format("--format must be one of {}", list));
}

// Zero is accepted. A value that util::parse_integer rejects fails with the text quoted.
util::Result<std::optional<std::uint64_t>> parse_limit_option(CommandArgs& args) {
  auto limit = take_option_value(args, "--limit");
  if (!limit) return util::fail(limit.error());
  if (!*limit) return std::optional<std::uint64_t>();
  auto number = util::parse_integer<std::uint64_t>(**limit);
  if (!number) return util::fail(fmt::format("--limit expects a number, got {}", util::quote_text(**limit)));
  return std::optional<std::uint64_t>(*number);
}

// The order matters: settings are loaded for the directory found first, the engine finds the
// workspace root with empty Cargo arguments, and the store opens at that root. Any failure returns
// before the store is opened.
util::Result<CommandContext> command_context() {
  CommandContext context;
  std::error_code ec;
  context.cwd = std::filesystem::current_path(ec);
  if (ec) return util::fail(fmt::format("cannot determine the current directory: {}", util::error_text(ec)));
  auto settings = config::load_effective_settings(context.cwd);
  if (!settings) return util::fail(fmt::format("invalid Zelkorin configuration: {}", settings.error().message));
  context.settings = std::move(*settings);
  auto engine = engine::engine_for_dir(resolve::scan_cargo_args({}), context.cwd, context.settings);
  if (!engine) return util::fail(engine.error());
  context.store = store::open_workspace_store(engine->workspace_root);
  return context;
}

// Paths are redacted against the store root, the home-redaction setting and the cache directory.
// When the cache directory cannot be resolved, the home directory's "cache" is used. The whole
// text goes out in one locked write.
void print_json(const CommandContext& context, const boost::json::value& value) {
  auto cache = relocate::resolved_cache_dir();
  auto rules = util::path_redaction_rules(context.store.root,
                                          config::get_bool(context.settings, "security.redact-path-home"),
                                          cache ? cache->dir : util::home_dir() / "cache");
  ui::write_locked(ui::StdStream::Out, util::json_pretty(util::redact_json_value(value, rules)) + "\n");
}

}  // namespace cli
