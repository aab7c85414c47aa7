#pragma once
// One Cargo command through the front end, from start to end: what a caller
// asks for, the state the three phases (preparation, the Cargo run,
// completion) hand on, and what comes back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "compare/compare.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "resolve/resolve.hpp"
#include "session/wrapper_setup.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"
#include "util/lock.hpp"

namespace session {

namespace fs = std::filesystem;

struct SessionRequest {
  std::vector<std::string> argv;  // Cargo's arguments as received (bytes, maybe not UTF-8)
  std::vector<std::pair<std::string, std::string>> extra_env;
  // The environment the session starts from, and the directory it runs in
  // (or why that could not be read).
  util::Environment env;
  util::IoResult<fs::path> cwd;
  std::optional<fs::path> artifacts_dir;
  // What a benchmark recorded with the run; also keeps Cargo's own output.
  std::optional<boost::json::object> scenario;
  bool entry_command = false;  // `zelko <cargo-command>` rather than the `cargo` role
  bool analyze_now = false;
  bool own_stdout = false;
  bool render_flag = false;
};

struct SessionOutcome {
  std::optional<std::string> session_id;
  std::optional<store::WorkspaceStore> store;
  std::optional<boost::json::value> report;
  platform::ExitStatus exit_status;
  std::optional<int> exit_override;  // used only when Cargo exited with 0
  // The budget check's line after a build with `ci.enforce-on-build`, for
  // the caller to print last.
  std::optional<compare::BudgetStatusLine> budget_line;
  bool renderer_failed = false;  // the caller prints ui::kRendererFailed
  // The signal that asked the front end to end while Cargo ran: the caller
  // ends with 128 + its number once the session is recorded.
  std::optional<int> cancelled_by;
};

struct SessionContext {
  std::chrono::steady_clock::time_point t0;
  util::Layout layout;
  fs::path cwd;
  SessionRequest request;
  resolve::CargoInvocation invocation;
  config::EffectiveSettings settings;
  engine::Engine engine;
  std::optional<util::LockFile> build_dir_lock;
  std::optional<std::string> parent_session_id;
  bool nested_upstream = false;
  resolve::EffectiveCargoConfig cargo_config;  // empty for the families that read none
  store::WorkspaceStore store;
  bool store_writable = false;
  std::string session_id;
  // The artifact cache's directory, or why the cache is off.
  util::Result<fs::path> artifacts_dir;
  WrapperSetup wrapper;
  std::vector<std::string> fast_args;
  bool keep_own_output = false;
  // Caught from the Cargo run to the session's end.
  std::unique_ptr<platform::TerminationSignals> termination;
};

struct CargoRunResult {
  platform::ExitStatus exit_status;
  std::uint64_t started_wall_ns = 0;
  std::uint64_t duration_ns = 0;
  std::optional<std::vector<boost::json::value>> messages;
  bool renders = false;
  std::optional<fs::path> marker;  // removed by the end of the run
  std::uint64_t preflight_ns = 0;
  std::chrono::steady_clock::time_point post_start;
  bool renderer_failed = false;
  std::optional<int> cancelled_by;  // the signal the front end received while Cargo ran
};

// The whole session. A bypassed command (no subcommand, a query command, a
// nested Cargo that asked for upstream) ends the process with Cargo's code.
util::Result<SessionOutcome> run_cargo_session(const util::Layout& layout, SessionRequest request);

// Preparation: a context, or an outcome that ends the session early.
util::Result<std::variant<SessionContext, SessionOutcome>> prepare_session(const util::Layout& layout,
                                                                           SessionRequest request);
util::Result<CargoRunResult> run_cargo_phase(SessionContext& context);
// Every failure here is a warning: it never changes a failed build's code.
SessionOutcome complete_session(SessionContext& context, CargoRunResult& run);

// <cache>/artifacts, or why the cache cannot be used.
util::Result<fs::path> artifacts_dir(const util::Layout& layout);

}  // namespace session
