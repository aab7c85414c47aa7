#pragma once
// The workspace store: each workspace's state directory under the program
// home, the paths of the records in it, run references and run pruning.
// Several processes may use one store at once; it takes no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "store/session_record.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace store {

namespace fs = std::filesystem;

// Store id of commands run outside any workspace.
inline constexpr std::string_view kNoWorkspaceId = "_none";

struct WorkspaceStore {
  std::string id;                // 16 hex digits, or "_none"
  fs::path dir;                  // <home>/workspaces/<id>
  std::optional<fs::path> root;  // the workspace root as the caller gave it
};

// The first 16 hex digits of the SHA-256 of the canonical root's text.
std::string workspace_id(const fs::path& root);

// The store of a workspace root, or the "_none" store, in the layout's
// `workspaces` directory; creates nothing.
WorkspaceStore open_workspace_store(const util::Layout& layout, const std::optional<fs::path>& root);

// Creates the store's `sessions` directory and, for a workspace, writes
// `workspace.json` when there is none yet (it is never rewritten).
util::IoResult<void> ensure_workspace_dir(const WorkspaceStore& store);

fs::path session_record_path(const WorkspaceStore& store, std::string_view session);
fs::path run_summary_path(const WorkspaceStore& store, std::string_view session);
fs::path events_dir(const WorkspaceStore& store, std::string_view session);
fs::path units_index_path(const WorkspaceStore& store);
fs::path baselines_dir(const WorkspaceStore& store);
fs::path benchmarks_dir(const WorkspaceStore& store);
fs::path remediations_dir(const WorkspaceStore& store);

// Missing, unreadable or unparsable records are nothing.
std::optional<SessionRecord> load_session_record(const WorkspaceStore& store, std::string_view session);
std::optional<boost::json::value> load_run_summary(const WorkspaceStore& store, std::string_view session);

// The session id named by an entry of `sessions/`: a UTF-8 name ending in
// ".json", apart from ".json", "..json" and "...json".
std::optional<std::string> session_id_of_entry(const fs::path& entry_name);

// The recorded session ids, oldest first (ids are time-ordered).
std::vector<std::string> list_session_ids(const WorkspaceStore& store);

// A session that ran its own instrumented build (not one whose events went to
// a parent session); an unreadable record is no build run.
bool is_build_run(const WorkspaceStore& store, std::string_view session);

// True when the id begins or ends with the (already upper-cased) reference.
bool matches_run_id(std::string_view id, std::string_view upper_reference);

// "latest", "latest~N" (N runs before it; only build runs when `build_only`),
// or a unique prefix or suffix of a session id in any letter case.
util::Result<std::string> resolve_run_reference(const WorkspaceStore& store, std::string_view reference,
                                                bool build_only);

// Keeps the newest `keep_runs` sessions and the raw events of the newest
// `keep_raw_events` (at least one of each), plus the events of older sessions
// not yet analysed. Errors are ignored: other processes may prune alongside.
void prune_runs(const WorkspaceStore& store, std::uint64_t keep_runs, std::uint64_t keep_raw_events);

// (store id, workspace root) of every store that has a readable workspace.json.
using WorkspaceEntry = std::pair<std::string, fs::path>;
std::vector<WorkspaceEntry> list_workspaces(const util::Layout& layout);

// By id, then by root component by component.
void sort_workspace_entries(std::vector<WorkspaceEntry>& entries);

}  // namespace store
