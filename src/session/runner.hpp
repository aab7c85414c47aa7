#pragma once
// One Cargo command through the front end, from start to end: what a caller
// asks for, the state the three phases (preparation, the Cargo run,
// completion) hand on, and what comes back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config.hpp"
#include "engine/engine.hpp"
#include "platform/process.hpp"
#include "resolve.hpp"
#include "session/wrapper_setup.hpp"
#include "store.hpp"
#include "util/error.hpp"
#include "util/lock.hpp"
#include "util/redact.hpp"

namespace session {

namespace fs = std::filesystem;

struct SessionRequest {
  std::vector<std::string> argv;  // Cargo's arguments as received (bytes, maybe not UTF-8)
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<fs::path> cwd;
  std::optional<fs::path> artifacts_dir;
  std::optional<std::string> scenario;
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
  bool renderer_failed = false;      // the caller prints ui::kRendererFailed
};

struct SessionContext {
  std::chrono::steady_clock::time_point t0;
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
  fs::path artifacts_dir;
  WrapperSetup wrapper;
  std::vector<std::string> fast_args;
  bool keep_own_output = false;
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
};

// The whole session. A bypassed command (no subcommand, a query command, a
// nested Cargo that asked for upstream) ends the process with Cargo's code.
util::Result<SessionOutcome> run_cargo_session(SessionRequest request);

// Preparation: a context, or an outcome that ends the session early.
util::Result<std::variant<SessionContext, SessionOutcome>> prepare_session(SessionRequest request);
util::Result<CargoRunResult> run_cargo_phase(SessionContext& context);
// Every failure here is a warning: it never changes a failed build's code.
SessionOutcome complete_session(SessionContext& context, CargoRunResult& run);

// The record written to sessions/<id>.json.
boost::json::object build_session_record(const SessionContext& context, const CargoRunResult& run,
                                         std::string_view state, const std::vector<std::string>& notes,
                                         const util::RedactionRules& rules,
                                         const std::optional<std::string>& cargo_messages_file);

// <cache>/artifacts of this process's cache, or nothing when the cache cannot be opened.
fs::path artifacts_dir();

}  // namespace session
