#pragma once
// The `zelko` executable's main and its command handlers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/layout.hpp"

namespace session {
struct Frontend;
}

namespace cli {

using session::Frontend;

// A handler takes the arguments after its command word and gives an exit
// code, or an error message that the main prints as one FAIL line (exit 2).
using HandlerResult = util::Result<int>;
using Args = std::vector<std::string>;

[[noreturn]] void cli_main(int argc, char** argv);

std::string_view help_text();
std::string version_line();

// The role the executable's file name gives: its lower-cased stem.
std::string role_name(std::string_view program_path);

// Each handler is given what the main read of the process once.
HandlerResult toolchain_command(const Frontend& frontend, const Args& args);
HandlerResult path_command(const Frontend& frontend, const Args& args);
HandlerResult driver_command(const Frontend& frontend, const Args& args);
HandlerResult policy_command(const Frontend& frontend, const Args& args);
HandlerResult runs_command(const Frontend& frontend, const Args& args);
HandlerResult setup_command(const Frontend& frontend, const Args& args);
HandlerResult self_command(const Frontend& frontend, const Args& args);
HandlerResult doctor_command(const Frontend& frontend, const Args& args);
HandlerResult inspect_command(const Frontend& frontend, const Args& args);
HandlerResult report_command(const Frontend& frontend, const Args& args);
HandlerResult analyze_command(const Frontend& frontend, const Args& args);
HandlerResult fix_command(const Frontend& frontend, const Args& args);
HandlerResult compare_command(const Frontend& frontend, const Args& args);
HandlerResult baseline_command(const Frontend& frontend, const Args& args);
HandlerResult ci_command(const Frontend& frontend, const Args& args);
HandlerResult benchmark_command(const Frontend& frontend, const Args& args);
HandlerResult experiment_command(const Frontend& frontend, const Args& args);
HandlerResult gc_command(const Frontend& frontend, const Args& args);
HandlerResult cache_command(const Frontend& frontend, const Args& args);
HandlerResult inventory_command(const Frontend& frontend, const Args& args);
// `cache move DIR`; `format` is "text" or "json".
HandlerResult cache_move(const Frontend& frontend, const std::string& dir, std::string_view format);
// `log` (no level), `warnings` ("warning") and `errors` ("error").
HandlerResult build_output_command(const Frontend& frontend, const Args& args, std::optional<std::string_view> level);

// Runs the tool of the current directory's toolchain in place of this
// process and ends with its exit code; a `+toolchain` first argument chooses
// the toolchain for this call.
[[noreturn]] void proxy_tool(const Frontend& frontend, std::string_view name, const Args& args);

}  // namespace cli
