// How discovery starts the toolchain's programs and reads their answers.

#include <fmt/format.h>

#include "discover/discover.hpp"
#include "engine/engine.hpp"
#include "proc.hpp"
#include "resolve/resolve.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace discover {
namespace {

// Cargo warns before it fails (a resolver default, an unused key): the first
// line that is an error says why, the first line of any kind only when none is.
std::string failure_line(const std::string& err) {
  std::optional<std::string_view> first;
  for (std::string_view line : util::split_lines(err)) {
    std::string_view text = util::trim(line);
    if (text.empty()) continue;
    if (text.starts_with("error")) return std::string(text);
    if (!first) first = text;
  }
  return first ? std::string(*first) : "command failed";
}

}  // namespace

util::Result<platform::Command> engine_cargo_command(const util::Layout& layout, const util::Environment& env,
                                                     const config::EffectiveSettings& settings, const fs::path& dir,
                                                     const std::optional<std::string>& toolchain,
                                                     engine::Report& report) {
  std::vector<std::string> args;
  if (toolchain) args.push_back("+" + *toolchain);
  auto invocation = resolve::scan_cargo_args(args);
  auto engine = engine::engine_for_dir(layout, env, invocation, dir, settings, report);
  if (!engine) return tl::unexpected(engine.error());
  platform::Command command = engine::cargo_command(*engine, args, invocation);
  command.cwd = dir;
  command.in = {platform::Stdio::Null};
  resolve::guard_cargo_command(command, "discover");
  return command;
}

util::Result<std::string> run_captured(platform::Command command) {
  std::string program = command.program;
  auto output = proc::run_captured(std::move(command));
  if (!output)
    return util::fail(fmt::format("could not run {}: {}", util::quote_text(program), util::error_text(output.error())));
  if (!output->status.success()) return util::fail(failure_line(util::to_valid_utf8(output->err)));
  return util::to_valid_utf8(output->out);
}

}  // namespace discover
