/*
 * Compares this workspace with other workspaces that share its git repository or are recorded in
 * the store, counting how many of their indexed units are identical to ones here. candidates
 * collects their roots. For each one, the supplied analysis first brings its newest session into
 * its index, then its entries are matched against this index by portable_id. workspace_activity
 * and sharing_state use recorded build directories and session intervals to decide whether two
 * workspaces build into one directory and whether their builds overlapped. Only isolated
 * workspaces add to the summary, and the advice appears only when that summary counts at least one
 * unit.
 */
#include "waste/worktrees.hpp"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>

#include "discover/vcs.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "waste/duplication.hpp"
#include "waste/unit_index.hpp"

namespace waste {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Reported under unavailable.worktrees when git gives no common directory for this workspace.
constexpr std::string_view kNoRepository =
    "not a git repository; only workspaces previously built through Zelkorin are compared";
// Added to the result only when the summary counts at least one duplicate unit.
constexpr std::string_view kAdvice[] = {
    "identical units are compiled and stored once per build directory; a compiler cache (cache.provider = "
    "\"sccache\") reuses those results across directories without sharing writable state",
    "Zelkorin does not point several worktrees at one writable target directory: Cargo serialises builds there with a "
    "lock, and different branches would keep invalidating each other",
    "Cargo's planned cross-workspace cache addresses this natively; Zelkorin will delegate to it when it is available "
    "on the selected toolchain"};

// Every worktree of one repository shares this directory, so equal results mean the same
// repository. The result is nothing when git fails.
std::optional<std::string> common_dir(const fs::path& root) {
  return discover::run_git(root, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
}

// Ordered by path components, so that the order is the same on every run.
struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};

// Candidates come from git's worktree list and from every workspace the store lists. If either git
// command fails, only the store's workspaces remain. The current root is erased last, so callers
// must pass it in the same canonical form.
std::set<fs::path, PathLess> candidates(const util::Layout& layout, const fs::path& root) {
  std::set<fs::path, PathLess> found;
  auto top = discover::run_git(root, {"rev-parse", "--show-toplevel"});
  auto list = discover::run_git(root, {"worktree", "list", "--porcelain"});
  if (top && list) {
    const fs::path relative = root.lexically_relative(util::canonical_or_given(*top));
    // True when the workspace lies strictly below the repository top. An empty result means no
    // relative path could be formed, and ".." means the root lies outside.
    const bool inside = !relative.empty() && *relative.begin() != "..";
    std::size_t start = 0;
    // "<=" also visits the text after the last newline; a final newline yields one empty line that
    // matches nothing. Trailing carriage returns are trimmed, so CRLF output parses too.
    while (start <= list->size()) {
      std::size_t end = std::min(list->find('\n', start), list->size());
      std::string_view line(list->data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= 9 && line.starts_with("worktree ")) {
        fs::path candidate = util::canonical_or_given(fs::path(std::string(line.substr(9))));
        // A workspace in a subdirectory of its checkout is compared with the same subdirectory of
        // each worktree. So repo/crates/app pairs with other/crates/app, kept only where a
        // Cargo.toml exists.
        if (inside && relative != ".") candidate /= relative;
        std::error_code ec;
        if (fs::is_regular_file(candidate / "Cargo.toml", ec)) found.insert(candidate);
      }
      start = end + 1;
    }
  }
  for (const auto& [id, recorded] : store::list_workspaces(layout)) found.insert(util::canonical_or_given(recorded));
  found.erase(root);
  return found;
}

json::object error_record(const fs::path& root, std::string_view message) {
  return json::object{{"root", util::os_to_string_lossy(root)}, {"state", "unknown"}, {"error", message}};
}

json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

// Walks back from the last session id through at most kRecentRuns ids, counting ones without a
// readable report. It returns the first build directory a report records.
std::optional<std::string> recorded_build_directory(const store::WorkspaceStore& store) {
  auto ids = store::list_session_ids(store);
  std::size_t looked = 0;
  for (auto id = ids.rbegin(); id != ids.rend() && looked < kRecentRuns; ++id, ++looked) {
    auto report = util::read_json_file(store::run_summary_path(store, *id));
    if (!report) continue;
    if (auto directory = store::workspace_of(*report).build_directory) return directory;
  }
  return std::nullopt;
}

// Uses the same backward walk over at most kRecentSessions ids. A session missing its start or
// duration gives no interval, and the end saturates rather than wrapping.
WorkspaceActivity workspace_activity(const store::WorkspaceStore& store) {
  WorkspaceActivity activity{recorded_build_directory(store), {}};
  auto ids = store::list_session_ids(store);
  std::size_t looked = 0;
  for (auto id = ids.rbegin(); id != ids.rend() && looked < kRecentSessions; ++id, ++looked) {
    auto record = store::load_session_record(store, *id);
    if (!record) continue;
    const auto& start = record->started_wall_ns;
    const auto& duration = record->duration_ns;
    if (start && duration) activity.intervals.push_back({*start, util::saturating_add(*start, *duration)});
  }
  return activity;
}

// Build directories are compared as text. Intervals are half-open: [10, 20) and [20, 30) do not
// overlap, so back-to-back builds count as shared-safe. Every pair of intervals is checked.
std::string sharing_state(const WorkspaceActivity& current, const WorkspaceActivity& other) {
  if (!current.build_directory || !other.build_directory) return "unknown";
  if (*current.build_directory != *other.build_directory) return "isolated";
  for (const auto& mine : current.intervals)
    for (const auto& theirs : other.intervals)
      if (mine.start_ns < theirs.end_ns && theirs.start_ns < mine.end_ns) return "shared-contended";
  return "shared-safe";
}

std::unordered_set<std::string> portable_ids(const store::UnitIndex& index) {
  std::unordered_set<std::string> ids;
  for_each_unit_entry(index, [&](const store::UnitEntry& entry) {
    if (entry.portable_id) ids.insert(*entry.portable_id);
  });
  return ids;
}

util::Result<json::object> worktrees_analysis(const util::Layout& layout, const store::WorkspaceStore& current,
                                              const AnalyseNewest& analyse_newest) {
  if (!current.root) return util::fail("not inside a Cargo workspace");
  const fs::path root = util::canonical_or_given(*current.root);
  const auto repository = common_dir(root);
  const auto others_found = candidates(layout, root);

  // Failing to load this workspace's own index fails the whole analysis. Failures for a candidate
  // instead become error records in its list.
  auto index = load_unit_index(store::units_index_path(current));
  if (!index) return tl::unexpected(index.error());
  const auto known = portable_ids(*index);
  const auto activity = workspace_activity(current);

  json::array others;
  std::uint64_t duplicate_units = 0, duplicate_ns = 0, duplicate_bytes = 0;
  for (const auto& candidate : others_found) {
    const auto store = store::open_workspace_store(layout, candidate);
    auto ids = store::list_session_ids(store);
    // A workspace with no sessions is not analysed, but its existing index is still read. A failed
    // analysis records the error and skips the candidate.
    if (!ids.empty())
      if (auto analysed = analyse_newest(store, ids.back()); !analysed) {
        others.emplace_back(error_record(candidate, analysed.error().message));
        continue;
      }
    const auto their_repository = common_dir(candidate);
    auto their_index = load_unit_index(store::units_index_path(store));
    if (!their_index) {
      others.emplace_back(error_record(candidate, their_index.error().message));
      continue;
    }
    const auto their_activity = workspace_activity(store);

    std::uint64_t recorded = 0, identical = 0, compile_ns = 0, bytes = 0;
    std::set<std::string> labels;
    // recorded counts every entry. Only entries whose portable_id also occurs here count as
    // identical, and their time and bytes are summed with saturation.
    for (const auto& [key, entries] : their_index->units) {
      recorded += entries.size();
      for (const auto& entry : entries) {
        if (!entry.portable_id || !known.contains(*entry.portable_id)) continue;
        ++identical;
        compile_ns = util::saturating_add(compile_ns, entry.dur_ns.value_or(0));
        bytes = util::saturating_add(bytes, entry.bytes.value_or(0));
        labels.insert(record_package_label(entry));
      }
    }
    const std::string state = sharing_state(activity, their_activity);
    // Only isolated workspaces add to the summary. A shared directory stores identical units once,
    // and "unknown" cannot be decided.
    const bool duplicate = state == "isolated";
    if (duplicate) {
      duplicate_units = util::saturating_add(duplicate_units, identical);
      duplicate_ns = util::saturating_add(duplicate_ns, compile_ns);
      duplicate_bytes = util::saturating_add(duplicate_bytes, bytes);
    }
    json::array sample;
    // The set sorts labels in byte order, so the sample is the first kSampleSize of them.
    for (const auto& label : labels) {
      if (sample.size() == kSampleSize) break;
      sample.emplace_back(label);
    }
    json::object record;
    record["root"] = util::os_to_string_lossy(candidate);
    // Null when either common directory is unknown.
    record["same_repository"] =
        repository && their_repository ? json::value(*repository == *their_repository) : json::value(nullptr);
    record["build_directory"] = optional_text(their_activity.build_directory);
    record["state"] = state;
    record["recorded_units"] = recorded;
    record["identical_units"] = identical;
    record["identical_unit_compile_ns"] = compile_ns;
    record["identical_unit_bytes"] = bytes;
    record["counts_as_duplicate"] = duplicate;
    record["sample"] = std::move(sample);
    others.emplace_back(std::move(record));
  }

  json::object result;
  result["workspace"] = util::os_to_string_lossy(root);
  result["build_directory"] = optional_text(activity.build_directory);
  result["repository_detected"] = repository.has_value();
  result["others"] = std::move(others);
  result["summary"] = json::object{{"duplicate_units", duplicate_units},
                                   {"duplicate_compile_ns", duplicate_ns},
                                   {"duplicate_bytes", duplicate_bytes}};
  json::array advice;
  if (duplicate_units > 0)
    for (auto text : kAdvice) advice.emplace_back(text);
  result["advice"] = std::move(advice);
  json::object unavailable;
  if (!repository) unavailable["worktrees"] = kNoRepository;
  result["unavailable"] = std::move(unavailable);
  return result;
}

}  // namespace waste
