#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "resolve/resolve.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace resolve {

namespace {

std::string json_literal(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

void guard_cargo_command(platform::Command& command, std::string_view tag) {
  std::string identity;
  fs::path program{command.program};
  if (program.has_parent_path() || util::probe_regular_file(program)) identity = identity_text(program).value_or("");
  command.set_env("ZELKO_EXEC_GUARD", fmt::format("{}:{}:{}", platform::current_pid(), tag, identity));
}

std::optional<std::string> check_exec_guard() { return check_exec_guard(util::process_environment()); }

std::optional<std::string> check_exec_guard(const util::Environment& env) {
  auto guard = env.var("ZELKO_EXEC_GUARD");
  if (!guard) return std::nullopt;
  const auto& own = current_exe_path();
  if (!own.identity) return std::nullopt;
  auto colon = guard->rfind(':');
  if (colon == std::string::npos || colon + 1 == guard->size()) return std::nullopt;
  if (guard->substr(colon + 1) != *own.identity) return std::nullopt;
  return fmt::format(
      "refusing to run Cargo: the toolchain's `cargo` ({}) is Zelkorin itself (session guard {}); a linked "
      "toolchain must hold a real Cargo",
      util::os_to_string_lossy(own.path), *guard);
}

platform::Command hidden_command_args(const fs::path& program) {
  return platform::Command(program.string(), {"__zelko"});
}

std::optional<NoopRunner> noop_runner_args(bool is_run, const fs::path& program, std::string_view triple,
                                           bool user_string_runner) {
  if (!is_run) return NoopRunner{{"--no-run"}, {}};
  std::string program_text = util::os_to_string_lossy(program);
  std::string runner;
  if (user_string_runner) {
    if (util::has_unicode_space(program_text)) return std::nullopt;
    runner = json_literal(program_text + " __zelko __zelko-noop-runner");
  } else {
    runner = fmt::format("[{},{},{}]", json_literal(program_text), json_literal("__zelko"),
                         json_literal("__zelko-noop-runner"));
  }
  return NoopRunner{{}, {"--config", fmt::format("target.{}.runner={}", triple, runner)}};
}

}  // namespace resolve
