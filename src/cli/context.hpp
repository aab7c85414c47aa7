#pragma once
// What a command handler works in: what the main read of the process once
// (Frontend), and, built after its arguments are parsed, the current
// directory, the effective settings and the workspace's store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "session/frontend.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace cli {

using session::Frontend;

struct CommandContext {
  util::Layout layout;
  util::Environment env;
  std::filesystem::path cwd;
  store::WorkspaceStore store;
  config::EffectiveSettings settings;
};

// Opens the current directory's engine (installing its toolchain on first
// use) only to learn the workspace root.
util::Result<CommandContext> command_context(const Frontend& frontend);

// The current directory the main read, or a failure with the system's text
// after `prefix` (nothing or "cannot determine the current directory: ").
util::Result<std::filesystem::path> current_dir(const Frontend& frontend, std::string_view prefix = {});

// The message of settings that cannot be loaded, the same for the handlers
// that load them themselves.
std::string config_error(std::string_view text);

util::Result<std::filesystem::path> require_workspace(const CommandContext& context);

// The analysed report of the run REF names (over every recorded run), or of
// the latest build run without REF; a run without a report is analysed now.
util::Result<boost::json::value> load_run_report(const CommandContext& context,
                                                 const std::optional<std::string>& reference,
                                                 boost::json::storage_ptr storage = {});

// The comparable record of `--benchmark ID` (the benchmark's summary) or of
// the run `--run REF` names, the latest build run without either.
util::Result<boost::json::value> selected_record(const CommandContext& context, const RunSelection& selection);

// Brings the workspace's analyses (and so its unit index) up to date: the
// newest session's report is loaded, which analyses every session still
// without one. Nothing to do without recorded sessions.
util::Result<void> ensure_latest_run_analyzed(const CommandContext& context);

// Prints the value on standard output with the workspace and home paths
// shown as their placeholders.
void print_json(const CommandContext& context, const boost::json::value& value);

// The width the text tables of a report fit into: standard output's terminal
// width, taken as the progress lines take theirs, when standard output is a
// terminal; none when it is not, so that a pipe or a file gets the plain
// layout.
std::optional<std::size_t> stdout_table_width();

}  // namespace cli
