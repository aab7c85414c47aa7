#include "inventory/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>

#include "active_sessions.hpp"
#include "inventory/layout_rules.hpp"
#include "inventory/measure.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "space/removal.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace inventory {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::uint64_t kDayNs = 86'400'000'000'000ull;
constexpr std::string_view kBlockedText = "an active build owns this directory; nothing may be removed while it runs";
constexpr std::string_view kReflinkNote =
    "copy-on-write clones (reflinks) cannot be detected portably; cloned files are counted at full size";

struct Counts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  void add(std::uint64_t length) {
    ++files;
    bytes += length;
  }
  json::object to_json() const { return file_counts_json(files, bytes, bytes); }
};

// A directory still to list, with its path relative to the root as text.
struct PendingDir {
  fs::path path;
  std::vector<std::string> components;
};

// A file whose class waits for the whole set of script-run directories.
struct DeferredFile {
  std::vector<std::string> components;
  std::uint64_t length = 0;
  std::uint64_t mtime_ns = 0;
};

// Everything one scan learns; local to the call.
struct ScanState {
  std::vector<PendingDir> stack;
  std::uint64_t error_count = 0;
  std::vector<std::string> error_samples;
  Counts totals;
  std::uint64_t symlinks = 0;
  std::array<Counts, kCategoryCount> categories{};
  std::array<bool, kCategoryCount> category_seen{};
  std::vector<InventoryGroup> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  NameSet run_dirs;
  std::vector<DeferredFile> deferred;
};

void add_error(ScanState& s, const fs::path& where, const std::error_code& ec) {
  ++s.error_count;
  if (s.error_samples.size() < kMaxErrorSamples)
    s.error_samples.push_back(fmt::format("{}: {}", util::os_to_string_lossy(where), util::error_text(ec)));
}

InventoryGroup& group_of(ScanState& s, Category category, std::string group) {
  std::string key;
  key.reserve(group.size() + 1);
  key += static_cast<char>(category);
  key += group;
  auto [it, inserted] = s.group_index.try_emplace(std::move(key), s.groups.size());
  if (inserted) s.groups.push_back(InventoryGroup{.category = category, .group = std::move(group)});
  return s.groups[it->second];
}

// Counts one entry in its category, the totals and its group.
InventoryGroup& count_in(ScanState& s, Category category, std::string group, std::uint64_t length) {
  auto index = static_cast<std::size_t>(category);
  s.categories[index].add(length);
  s.category_seen[index] = true;
  s.totals.add(length);
  InventoryGroup& g = group_of(s, category, std::move(group));
  ++g.files;
  g.logical_bytes += length;
  g.allocated_bytes += length;
  return g;
}

void account_file(std::span<const std::string> components, std::uint64_t length, std::uint64_t mtime_ns, ScanState& s,
                  const UnitUsageMaps& usage) {
  Classification found = classify_with_prefix(components, usage.proc_macro_stems, s.run_dirs);
  InventoryGroup& g = count_in(s, found.category, std::move(found.group), length);
  g.newest_ns = std::max(g.newest_ns, mtime_ns);
}

// `…/build/<package>/<hash>/run`: the unit beside it is a script run.
void note_run_dir(std::span<const std::string> c, ScanState& s) {
  auto rest = c.subspan(measurement_prefix_length(c));
  const std::size_t n = rest.size();
  if (n < 4 || n > 6 || rest[n - 1] != "run" || !is_unit_hash(rest[n - 2]) || rest[n - 4] != "build") return;
  std::string dir;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (i) dir += '/';
    dir += rest[i];
  }
  s.run_dirs.insert(std::move(dir));
}

// A file inside `…/build/<package>/<hash>/out/`, whose meaning depends on
// whether a `run` directory is beside that `out`.
bool waits_for_run_dirs(std::span<const std::string> c) {
  auto rest = c.subspan(measurement_prefix_length(c));
  for (std::size_t b = 0; b < 3 && b < rest.size(); ++b)
    if (rest[b] == "build") return b + 4 < rest.size() && is_unit_hash(rest[b + 2]) && rest[b + 3] == "out";
  return false;
}

// Every entry once, without recursion and without following links; files
// whose class needs the whole walk wait until it ends.
void walk(const fs::path& root, ScanState& s, const UnitUsageMaps& usage) {
  s.stack.push_back({root, {}});
  while (!s.stack.empty()) {
    PendingDir dir = std::move(s.stack.back());
    s.stack.pop_back();
    auto listed =
        platform::list_dir(dir.path, [&](std::string_view name, const util::IoResult<platform::FileStat>& st) {
          if (!st) return add_error(s, dir.path / name, st.error());
          dir.components.push_back(util::to_valid_utf8(name));
          std::span<const std::string> c(dir.components);
          if (st->link) {
            // Never entered: whatever it points to is counted where it lives.
            count_in(s, Category::UnknownGenerated, "symlinks", st->size);
            ++s.symlinks;
          } else if (st->directory) {
            note_run_dir(c, s);
            s.stack.push_back({dir.path / name, dir.components});
          } else if (waits_for_run_dirs(c)) {
            s.deferred.push_back({dir.components, st->size, st->mtime_ns});
          } else {
            account_file(c, st->size, st->mtime_ns, s, usage);
          }
          dir.components.pop_back();
        });
    if (!listed) add_error(s, dir.path, listed.error());
  }
  for (const auto& file : s.deferred) account_file(file.components, file.length, file.mtime_ns, s, usage);
}

// The unit of a `unit:X` group.
std::optional<std::string_view> unit_of(const InventoryGroup& g) {
  if (!g.group.starts_with("unit:")) return std::nullopt;
  return std::string_view(g.group).substr(5);
}

struct Judgement {
  std::string_view reclaimability;
  std::string_view reason;
};

constexpr std::string_view kRebuildable = "rebuildable";
constexpr std::string_view kReusable = "reusable";
constexpr std::string_view kRecent = "recently produced";

Judgement judge(const InventoryGroup& g, std::uint64_t cutoff, const UnitUsageMaps& usage) {
  const bool old = g.newest_ns < cutoff;
  switch (g.category) {
    case Category::Final:
      return {"required", "build output the user asked for"};
    case Category::UnknownGenerated:
      return {"uncertain", "not recognised as Cargo output; never a deletion candidate"};
    case Category::Incremental:
    case Category::Documentation:
    case Category::PackageOutput:
      if (old) return {kRebuildable, "regenerated on demand and not modified within the staleness window"};
      return {kReusable, kRecent};
    case Category::CompilerCache:
    case Category::CargoRegistryCache:
    case Category::CargoGitCache:
    case Category::ContainerCache:
      return {kReusable, "shared cache managed by its own tool"};
    default:
      break;
  }
  if (const auto unit = unit_of(g)) {
    auto used = usage.last_used_ns.find(std::string(*unit));
    if (used != usage.last_used_ns.end()) {
      if (used->second >= cutoff) return {kReusable, "unit used by a recent recorded build"};
      if (old) return {kRebuildable, "unit not used by any recorded build within the staleness window"};
      return {kReusable, kRecent};
    }
  }
  if (old) return {kRebuildable, "not referenced by any recorded build and older than the staleness window"};
  return {kReusable, kRecent};
}

// What the plan found, over all candidates (also those cut from the list).
struct Plan {
  std::map<std::string_view, Counts> classes;
  std::vector<InventoryCandidate> candidates;
  std::uint64_t candidate_bytes = 0;
  std::uint64_t compile_time_ns = 0;
  std::uint64_t known_units = 0;
  std::uint64_t unknown_units = 0;
};

// The last compile time of a unit, or null when unknown.
const std::uint64_t* compile_time(const UnitUsageMaps& usage, std::string_view unit) {
  auto found = usage.last_compile_ns.find(std::string(unit));
  return found == usage.last_compile_ns.end() ? nullptr : &found->second;
}

Plan judge_groups(const ScanState& s, const UnitUsageMaps& usage, const InventoryOptions& options) {
  // A window reaching before the epoch makes nothing old.
  std::uint64_t cutoff = 0;
  if (options.stale_days <= options.now_ns / kDayNs) cutoff = options.now_ns - options.stale_days * kDayNs;
  Plan plan;
  std::unordered_set<std::string_view> units_seen;
  for (const auto& g : s.groups) {
    Judgement j = judge(g, cutoff, usage);
    Counts& row = plan.classes[j.reclaimability];
    row.files += g.files;
    row.bytes += g.allocated_bytes;
    if (j.reclaimability != kRebuildable) continue;
    plan.candidate_bytes += g.allocated_bytes;
    const auto unit = unit_of(g);
    const std::uint64_t* cost = unit ? compile_time(usage, *unit) : nullptr;
    // Each unit's cost counts once, however many of its groups go.
    if (unit && units_seen.emplace(*unit).second) {
      if (cost) {
        plan.compile_time_ns += *cost;
        ++plan.known_units;
      } else {
        ++plan.unknown_units;
      }
    }
    json::object record;
    record["category"] = category_name(g.category);
    record["group"] = g.group;
    record["files"] = g.files;
    record["logical_bytes"] = g.logical_bytes;
    record["allocated_bytes"] = g.allocated_bytes;
    record["shared_outside_bytes"] = g.shared_outside_bytes;
    record["age_days"] = options.now_ns > g.newest_ns ? (options.now_ns - g.newest_ns) / kDayNs : 0;
    record["reason"] = j.reason;
    record["regeneration_cost_ns"] = nullptr;
    if (cost) record["regeneration_cost_ns"] = *cost;
    plan.candidates.push_back({g.allocated_bytes, g.group, std::move(record)});
  }
  return plan;
}

// The markers of other processes' sessions: the caller's own does not block.
std::vector<const json::value*> other_sessions(const std::vector<json::value>& sessions) {
  const std::uint64_t self = platform::current_pid();
  std::vector<const json::value*> others;
  for (const auto& marker : sessions) {
    auto pid = util::json_u64_field(marker, "pid");
    if (pid && *pid == self) continue;
    others.push_back(&marker);
  }
  return others;
}

json::object gc_plan_json(Plan& plan, const ScanState& s, const InventoryOptions& options, bool blocked) {
  const std::uint64_t groups = plan.candidates.size();
  sort_by_allocated_bytes(plan.candidates);
  json::array candidates;
  for (std::size_t i = 0; i < plan.candidates.size() && i < kMaxCandidates; ++i)
    candidates.push_back(std::move(plan.candidates[i].record));

  json::object estimate;
  const bool measured = plan.known_units > 0;
  estimate["kind"] = measured ? "measured" : "unknown";
  estimate["compile_time_ns"] = measured ? json::value(plan.compile_time_ns) : json::value(nullptr);
  estimate["units_with_known_cost"] = plan.known_units;
  estimate["units_with_unknown_cost"] = plan.unknown_units;

  json::value budget = nullptr;
  if (options.size_target) {
    const std::uint64_t current = s.totals.bytes;
    const std::uint64_t after = current > plan.candidate_bytes ? current - plan.candidate_bytes : 0;
    json::object b;
    b["target_bytes"] = *options.size_target;
    b["current_bytes"] = current;
    b["after_plan_bytes"] = after;
    b["met_by_plan"] = *options.size_target >= after;
    budget = std::move(b);
  }

  json::object out;
  out["mode"] = "dry-run";
  out["stale_days"] = options.stale_days;
  out["candidate_groups"] = groups;
  out["candidate_bytes"] = plan.candidate_bytes;
  out["reclaimable_now_bytes"] = blocked ? 0 : plan.candidate_bytes;
  out["blocked_by"] = blocked ? json::value(kBlockedText) : json::value(nullptr);
  out["regeneration_estimate"] = std::move(estimate);
  out["size_budget"] = std::move(budget);
  out["candidates"] = std::move(candidates);
  out["candidates_truncated"] = groups > kMaxCandidates;
  return out;
}

json::object assemble(const fs::path& root, ScanState& s, Plan& plan, const InventoryOptions& options,
                      const std::vector<const json::value*>& others) {
  json::object r;
  r["root"] = util::os_to_string_lossy(root);
  r["scanned_at"] = util::format_rfc3339_ns(options.now_ns);
  r["complete"] = s.error_count == 0;
  json::array samples;
  for (auto& text : s.error_samples) samples.push_back(json::value(std::move(text)));
  r["errors"] = json::object{{"count", s.error_count}, {"samples", std::move(samples)}};
  r["files"] = s.totals.files;
  r["logical_bytes"] = s.totals.bytes;
  r["allocated_bytes"] = s.totals.bytes;
  r["hardlink_duplicate_bytes_excluded"] = 0;
  r["shared_outside_bytes"] = 0;
  r["symlinks_not_followed"] = s.symlinks;
  json::object categories;
  for (std::size_t i = 0; i < kCategoryCount; ++i)
    if (s.category_seen[i]) categories[category_name(static_cast<Category>(i))] = s.categories[i].to_json();
  r["categories"] = std::move(categories);
  json::object classes;
  for (const auto& [name, counts] : plan.classes) classes[name] = counts.to_json();
  r["reclaimability"] = std::move(classes);
  json::array sessions;
  for (const auto* marker : others) {
    const auto* id = util::json_member(*marker, "session");
    sessions.push_back(id ? *id : json::value(nullptr));
  }
  r["active"] =
      json::object{{"cargo_lock_held", space::cargo_lock_held_under(root)}, {"zelko_sessions", std::move(sessions)}};
  r["gc_plan"] = gc_plan_json(plan, s, options, !others.empty());
  r["notes"] = json::array{json::value(kReflinkNote)};
  return r;
}

}  // namespace

void sort_by_allocated_bytes(std::vector<InventoryCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const InventoryCandidate& a, const InventoryCandidate& b) {
    if (a.allocated_bytes != b.allocated_bytes) return a.allocated_bytes > b.allocated_bytes;
    return a.group < b.group;
  });
}

std::vector<fs::path> build_directories(const std::optional<fs::path>& build_dir,
                                        const std::optional<fs::path>& target_dir) {
  std::vector<fs::path> dirs;
  for (const auto* dir : {&build_dir, &target_dir}) {
    std::error_code ec;
    if (!*dir || !fs::is_directory(**dir, ec)) continue;
    if (!dirs.empty() && util::canonical_or_given(dirs.front()) == util::canonical_or_given(**dir)) continue;
    dirs.push_back(**dir);
  }
  return dirs;
}

json::object scan_build_dir(const fs::path& root, const UnitUsageMaps& usage, const InventoryOptions& options,
                            const std::vector<json::value>& sessions) {
  ScanState state;
  walk(root, state, usage);
  Plan plan = judge_groups(state, usage, options);
  return assemble(root, state, plan, options, other_sessions(sessions));
}

json::object scan_build_dir(const fs::path& root, const UnitUsageMaps& usage, const InventoryOptions& options,
                            const util::Layout& layout) {
  return scan_build_dir(root, usage, options, session::live_sessions(layout));
}

}  // namespace inventory
