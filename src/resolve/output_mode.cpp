#include <algorithm>
#include <array>

#include "platform/console.hpp"
#include "resolve/resolve.hpp"
#include "util/unicode.hpp"

namespace resolve {

namespace {

constexpr std::array<std::string_view, 11> kRenderedPassthrough{
    "add", "new", "rm", "fetch", "remove", "update", "vendor", "publish", "package", "init", "generate-lockfile"};

bool user_chose_output(const std::vector<std::string>& before) {
  return std::ranges::any_of(before, [](const std::string& a) {
    return a == "-v" || a == "-vv" || a == "-q" || a == "--quiet" || a == "--verbose" ||
           a.starts_with("--message-format") || a.starts_with("--color");
  });
}

}  // namespace

OutputMode output_mode_for(const CargoInvocation& invocation, const std::vector<std::string>& build_targets,
                           const std::vector<std::string>& args, const config::EffectiveSettings& settings,
                           bool stderr_is_terminal) {
  if (config::get_text(settings, config::Key::Mode) == "compat" &&
      config::source_of(settings, config::Key::Output) == "default")
    return OutputMode::CargoOwn;
  if (config::get_text(settings, config::Key::Output) != "zelko") return OutputMode::CargoOwn;
  if (!stderr_is_terminal) return OutputMode::CargoOwn;
  if (invocation.alias_of) return OutputMode::CargoOwn;

  std::vector<std::string> before;
  for (const auto& arg : args) {
    if (arg == "--") break;
    before.push_back(util::to_valid_utf8(arg));
  }
  if (user_chose_output(before)) return OutputMode::CargoOwn;
  auto has = [&](std::string_view word) { return std::ranges::find(before, word) != before.end(); };

  switch (invocation.family) {
    case CommandFamily::Build:
    case CommandFamily::Check:
    case CommandFamily::Doc:
    case CommandFamily::Clippy:
      return OutputMode::Render;
    case CommandFamily::Test:
    case CommandFamily::Bench:
      if (has("--no-run")) return OutputMode::Render;
      if (has("--doc")) return OutputMode::CargoOwn;
      return OutputMode::RenderThenTest;
    case CommandFamily::Run:
      if (build_targets.size() >= 2 || (build_targets.size() == 1 && build_targets[0].ends_with(".json")))
        return OutputMode::CargoOwn;
      return OutputMode::RenderThenRun;
    case CommandFamily::Clean:
      return OutputMode::RenderText;
    case CommandFamily::Passthrough:
      return invocation.subcommand &&
                     std::ranges::find(kRenderedPassthrough, *invocation.subcommand) != kRenderedPassthrough.end()
                 ? OutputMode::RenderText
                 : OutputMode::CargoOwn;
    case CommandFamily::Query:
      if ((invocation.subcommand == "metadata" || invocation.subcommand == "tree") && !has("--help") && !has("-h"))
        return OutputMode::RenderText;
      return OutputMode::CargoOwn;
    default:
      return OutputMode::CargoOwn;
  }
}

OutputMode output_mode(const CargoInvocation& invocation, const std::vector<std::string>& build_targets,
                       const std::vector<std::string>& args, const config::EffectiveSettings& settings) {
  return output_mode_for(invocation, build_targets, args, settings, platform::is_terminal(platform::StdStream::Err));
}

bool builds_then_runs(OutputMode mode) {
  return mode == OutputMode::RenderThenTest || mode == OutputMode::RenderThenRun;
}

}  // namespace resolve
