/*
 * Maps each workspace root to a directory under the layout's workspaces directory, named by a
 * truncated SHA-256 of the canonical root. It also builds the paths of the session records, run
 * summaries, raw events and other subdirectories inside that directory. Session ids come from the
 * file names in sessions/ and are sorted so that the newest is last. resolve_run_reference and
 * prune_runs both work from that sorted list. Filesystem calls use error_code overloads: a failed
 * listing stops early and gives a shorter result, and removals fail silently.
 */
#include "store/store.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace store {
namespace {

// Returned by resolve_run_reference when a "latest" reference finds no counted sessions at all.
constexpr std::string_view kNoBuildRuns =
    "no recorded build runs for this workspace yet; run a build through `zelko` or Zelkorin's `cargo` first";

// Only reports whether fs::status returned without error; used as the presence test for
// workspace.json and for run summaries.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// Errors are dropped so one failed removal never stops a pruning pass.
void remove_quietly(const fs::path& path, bool recursive) {
  std::error_code ec;
  if (recursive)
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

// The names in the store's `events` directory.
std::set<std::string> event_dir_names(const WorkspaceStore& store) {
  std::set<std::string> names;
  std::error_code ec;
  // A missing events directory or a listing error gives an empty or partial set; prune_runs then
  // treats those sessions as having no events.
  for (fs::directory_iterator it(store.dir / "events", ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The reference as the user typed it, quoted as messages show a user's value.
std::string shown(std::string_view reference) { return util::quote_text(reference); }

// N of "latest~N" ("latest" alone is 0); nothing when the text after "latest"
// is not "~" and an unsigned 64-bit decimal number with an optional "+".
std::optional<std::uint64_t> latest_offset(std::string_view reference) {
  // Callers pass only references that start with "latest", which is six characters. For example,
  // "latest~2" leaves "~2" and gives 2, and "latestx" gives nothing.
  std::string_view rest = reference.substr(6);
  if (rest.empty()) return 0;
  if (rest.front() != '~') return std::nullopt;
  return util::parse_integer<std::uint64_t>(rest.substr(1));
}

}  // namespace

std::string workspace_id(const fs::path& root) {
  // The digest is of the root's text, so two spellings that canonicalize to the same path share
  // one store; the id is the first 16 hex characters.
  const std::string text = util::os_to_string_lossy(util::canonical_or_given(root));
  return util::sha256_hex(text).substr(0, 16);
}

WorkspaceStore open_workspace_store(const util::Layout& layout, const std::optional<fs::path>& root) {
  // With no root, every command shares the "_none" store.
  std::string id = root ? workspace_id(*root) : std::string(kNoWorkspaceId);
  fs::path dir = layout.workspaces() / id;
  return {std::move(id), std::move(dir), root};
}

util::IoResult<void> ensure_workspace_dir(const WorkspaceStore& store) {
  // A failure to create sessions/ is returned at once; a store without a root stops after this
  // step and never gets a workspace.json.
  if (auto made = util::ensure_dir(store.dir / "sessions"); !made) return made;
  if (!store.root) return {};
  const fs::path record_path = store.dir / "workspace.json";
  // An existing workspace.json is left alone, so created_at keeps the time the store was first set
  // up.
  if (metadata_readable(record_path)) return {};
  boost::json::object record;
  record["root"] = util::os_to_string_lossy(util::canonical_or_given(*store.root));
  record["created_at"] = util::format_rfc3339_ns(util::now_unix_ns());
  return util::write_json_durable(record_path, record);
}

fs::path session_record_path(const WorkspaceStore& store, std::string_view session) {
  return store.dir / "sessions" / fmt::format("{}.json", session);
}

fs::path run_summary_path(const WorkspaceStore& store, std::string_view session) {
  return store.dir / "runs" / fmt::format("{}.json", session);
}

fs::path events_dir(const WorkspaceStore& store, std::string_view session) {
  return store.dir / "events" / std::string(session);
}

fs::path units_index_path(const WorkspaceStore& store) { return store.dir / "index" / "units.json"; }
fs::path baselines_dir(const WorkspaceStore& store) { return store.dir / "baselines"; }
fs::path benchmarks_dir(const WorkspaceStore& store) { return store.dir / "benchmarks"; }
fs::path remediations_dir(const WorkspaceStore& store) { return store.dir / "remediations"; }

std::optional<SessionRecord> load_session_record(const WorkspaceStore& store, std::string_view session) {
  auto record = util::read_json_file(session_record_path(store, session));
  if (!record) return std::nullopt;
  return parse_session_record(*record);
}

std::optional<boost::json::value> load_run_summary(const WorkspaceStore& store, std::string_view session) {
  return util::read_json_file(run_summary_path(store, session));
}

std::optional<std::string> session_id_of_entry(const fs::path& entry_name) {
  const std::string& name = entry_name.native();
  // A name that changes under UTF-8 repair was not valid UTF-8 and is skipped; the 5 removed
  // characters are ".json", so "abc.json" gives "abc".
  if (util::to_valid_utf8(name) != name || !name.ends_with(".json")) return std::nullopt;
  std::string id = name.substr(0, name.size() - 5);
  // Pruning joins ids onto `events/`; "", "." and ".." would name the whole
  // events directory or the store itself there.
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return id;
}

std::vector<std::string> list_session_ids(const WorkspaceStore& store) {
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing or unreadable sessions directory gives an empty list, not an error.
  fs::directory_iterator it(store.dir / "sessions", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto id = session_id_of_entry(it->path().filename())) ids.push_back(std::move(*id));
  }
  // Plain text order; "newest last" holds only while ids sort by time as text.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool is_build_run(const WorkspaceStore& store, std::string_view session) {
  auto record = load_session_record(store, session);
  if (!record) return false;
  return record->observed();
}

// Byte-wise comparison: the caller upper-cases the reference, so only ids whose letters are stored
// upper case can match.
bool matches_run_id(std::string_view id, std::string_view upper_reference) {
  return id.starts_with(upper_reference) || id.ends_with(upper_reference);
}

util::Result<std::string> resolve_run_reference(const WorkspaceStore& store, std::string_view reference,
                                                bool build_only) {
  const std::vector<std::string> ids = list_session_ids(store);
  // Any reference starting with "latest" takes this branch, so "latestfoo" is an error and is
  // never tried as an id prefix.
  if (reference.starts_with("latest")) {
    const auto n = latest_offset(reference);
    if (!n) return util::fail(fmt::format("invalid run reference {}", shown(reference)));
    std::vector<std::string_view> counted;
    // With build_only, each session record is loaded and parsed, so the cost grows with the number
    // of sessions.
    for (const auto& id : ids)
      if (!build_only || is_build_run(store, id)) counted.push_back(id);
    // Counted from the newest: with 5 counted runs, "latest" picks index 4 and "latest~4" picks
    // index 0, while "latest~5" falls through to an error.
    if (*n < counted.size()) return std::string(counted[counted.size() - 1 - *n]);
    if (counted.empty()) return util::fail(std::string(kNoBuildRuns));
    return util::fail(
        fmt::format("only {} recorded build run(s); {} does not exist", counted.size(), shown(reference)));
  }
  const std::string upper = util::ascii_upper(reference);
  std::vector<std::string_view> matches;
  for (const auto& id : ids)
    if (matches_run_id(id, upper)) matches.push_back(id);
  // An id that matches as both prefix and suffix is pushed once, so it alone does not make a
  // reference ambiguous.
  if (matches.empty()) return util::fail(fmt::format("no run matches {}", shown(reference)));
  if (matches.size() > 1)
    return util::fail(fmt::format("{} is ambiguous ({} runs match)", shown(reference), matches.size()));
  return std::string(matches.front());
}

void prune_runs(const WorkspaceStore& store, std::uint64_t keep_runs, std::uint64_t keep_raw_events) {
  // A limit of 0 is raised to 1, so pruning never removes the newest session or its events.
  const std::uint64_t keep = std::max<std::uint64_t>(keep_runs, 1);
  const std::uint64_t keep_events = std::max<std::uint64_t>(keep_raw_events, 1);
  const std::vector<std::string> ids = list_session_ids(store);
  // Most older sessions lost their events long ago: one listing spares a
  // look at each of their summaries.
  const std::set<std::string> with_events = event_dir_names(store);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // With 10 ids, index 0 (the oldest) has rank 10 and index 9 has rank 1.
    const std::uint64_t rank = ids.size() - i;  // the newest has rank 1
    const auto& id = ids[i];
    const bool has_events = with_events.contains(id);
    // Raw events go once the session is analysed; the summary keeps what matters.
    if (has_events && rank > keep_events && metadata_readable(run_summary_path(store, id)))
      remove_quietly(events_dir(store, id), true);
    // Past the keep limit the session record, its summary and any events all go; the has_events
    // check skips a pointless removal of an events directory that is not there.
    if (rank > keep) {
      if (has_events) remove_quietly(events_dir(store, id), true);
      remove_quietly(session_record_path(store, id), false);
      remove_quietly(run_summary_path(store, id), false);
    }
  }
}

std::vector<WorkspaceEntry> list_workspaces(const util::Layout& layout) {
  std::vector<WorkspaceEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(layout.workspaces(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Stores without a readable workspace.json, such as "_none", or without a "root" string in it
    // are left out.
    auto record = util::read_json_file(it->path() / "workspace.json");
    if (!record) continue;
    auto root = util::json_string(*record, "root");
    if (!root) continue;
    entries.emplace_back(util::os_to_string_lossy(it->path().filename()), fs::path(std::move(*root)));
  }
  sort_workspace_entries(entries);
  return entries;
}

// Ids are unique directory names, so the path comparison only breaks ties between entries that
// share an id.
void sort_workspace_entries(std::vector<WorkspaceEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.compare(b.second) < 0;
  });
}

}  // namespace store
