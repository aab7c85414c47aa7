/*
 * Reads the option at `args[i]` in separate, "=" or glued form, and advances `i` only when the
 * value is the following argument.
 */
#include "artifact_cache/options.hpp"

namespace artifact_cache {

std::optional<OptionValue> option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view name) {
  std::string_view arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) return OptionValue{std::nullopt};
    ++i;
    return OptionValue{args[i]};
  }
  if (!arg.starts_with(name)) return std::nullopt;
  arg.remove_prefix(name.size());
  // Only a short option takes a glued value without "=": with `name` "-C", "-Copt-level=3" yields
  // "opt-level=3".
  if (!arg.empty() && arg.front() == '=')
    arg.remove_prefix(1);
  else if (name.starts_with("--"))
    return std::nullopt;
  return OptionValue{std::string(arg)};
}

}  // namespace artifact_cache
