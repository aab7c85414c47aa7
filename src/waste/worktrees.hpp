#pragma once
// The worktrees analysis: other checkouts of the repository and other
// workspaces built through Zelkorin, compared with this one by the units
// their indexes hold, and whether they build into the same directory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/store.hpp"
#include "store/unit_index.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace waste {

inline constexpr std::size_t kRecentRuns = 20;
inline constexpr std::size_t kRecentSessions = 50;
inline constexpr std::size_t kSampleSize = 15;

// Brings a workspace's newest session into a run report (and so its unit
// index up to date), with that workspace's own settings. The analysis is a
// higher layer's; it is handed in.
using AnalyseNewest = std::function<util::Result<void>(const store::WorkspaceStore&, std::string_view session)>;

struct Interval {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
};

struct WorkspaceActivity {
  std::optional<std::string> build_directory;
  std::vector<Interval> intervals;
};

std::optional<std::string> recorded_build_directory(const store::WorkspaceStore& store);
WorkspaceActivity workspace_activity(const store::WorkspaceStore& store);

// "isolated", "shared-safe", "shared-contended" or "unknown".
std::string sharing_state(const WorkspaceActivity& current, const WorkspaceActivity& other);

// Every `portable_id` of the index's entries.
std::unordered_set<std::string> portable_ids(const store::UnitIndex& index);

util::Result<boost::json::object> worktrees_analysis(const util::Layout& layout, const store::WorkspaceStore& current,
                                                     const AnalyseNewest& analyse_newest);

}  // namespace waste
