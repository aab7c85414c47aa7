// The walk over the cache directory: what each entry is, how big, when it was
// last used, and why nothing can use it any more.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "artifact_cache/discard.hpp"
#include "builddir/builddir.hpp"
#include "platform/fs.hpp"
#include "proc.hpp"
#include "space/entry.hpp"
#include "util/build_identity.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"

namespace space {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHourNs = 3'600'000'000'000ULL;
constexpr std::uint64_t kDayNs = 24 * kHourNs;

std::string name_of(const fs::path& path) { return util::os_to_string_lossy(path.filename()); }

// The entry's own last write, links not followed; 0 when unreadable.
std::uint64_t modified(const fs::path& path) {
  auto stat = platform::stat_path(path, false);
  return stat ? stat->mtime_ns : 0;
}

bool older_than(std::uint64_t time_ns, std::uint64_t age_ns, std::uint64_t now_ns) { return time_ns + age_ns < now_ns; }

bool names_directory(const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  return stat && stat->directory;
}

bool path_exists(const fs::path& path) { return platform::stat_path(path, true).has_value(); }

std::optional<std::string> reason_if(bool garbage, std::string text) {
  if (garbage) return text;
  return std::nullopt;
}

std::optional<std::string> unused_for(std::uint64_t days, std::uint64_t time_ns, std::uint64_t now_ns) {
  return reason_if(older_than(time_ns, days * kDayNs, now_ns), fmt::format("unused for {} days", days));
}

// The name without a five-byte ending (".json", ".lock"), when it has it.
std::optional<std::string> without_suffix(const std::string& name, std::string_view suffix) {
  if (name.size() < 5 || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

// One walk: where the cache is, when it began, and what it found so far.
struct Walk {
  fs::path cache;
  std::uint64_t now_ns = 0;
  std::vector<CacheEntry> entries;

  void add(StorageKind kind, const fs::path& path, std::uint64_t last_used_ns, std::optional<std::string> reason,
           std::vector<fs::path> extra_paths = {}, std::optional<fs::path> workspace = std::nullopt) {
    add_entry(entries, kind, path, std::move(extra_paths), last_used_ns, std::move(reason), std::move(workspace));
  }

  // A directory of the cache's own, never listed through a link.
  std::vector<fs::path> list(const fs::path& relative) const { return list_own_dir_sorted(cache, relative); }
};

// A link where the cache keeps its work directories, `tmp/` and
// `artifacts/tmp/`: what a removal moved there would go behind it and what
// it names would count as leftovers, so the link itself goes, first of all,
// and the program makes the directory anew. Links elsewhere in the cache's
// layout are left alone: never listed, never entered.
void walk_linked_work_dirs(Walk& walk) {
  for (const char* relative : {"tmp", "artifacts/tmp"}) {
    auto parent = own_dir(walk.cache, fs::path(relative).parent_path());
    if (!parent) continue;
    fs::path path = *parent / fs::path(relative).filename();
    auto stat = platform::stat_path(path, false);
    if (!stat || !stat->link) continue;
    walk.add(StorageKind::Leftovers, path, stat->mtime_ns, "a link where the cache's own directory belongs");
  }
}

// A build directory goes with its marker and its lock; a marker, lock or hold
// left without its directory or process is a leftover.
void walk_builds(Walk& walk) {
  fs::path builds = walk.cache / "builds";
  for (const auto& path : walk.list("builds")) {
    std::string name = name_of(path);
    if (names_directory(path)) {
      std::vector<fs::path> extras{builddir::marker_path(path), builddir::lock_path(path)};
      auto marker = builddir::read_build_dir_marker(path);
      if (!marker) {
        walk.add(StorageKind::BuildDirectories, path, modified(path), "it has no record of its workspace",
                 std::move(extras));
      } else if (!util::names_regular_file(marker->workspace_root / "Cargo.toml")) {
        walk.add(StorageKind::BuildDirectories, path, marker->last_used_ns,
                 fmt::format("its workspace {} is gone", util::os_to_string_lossy(marker->workspace_root)),
                 std::move(extras));
      } else {
        walk.add(StorageKind::BuildDirectories, path, marker->last_used_ns, std::nullopt, std::move(extras),
                 marker->workspace_root);
      }
    } else if (auto hold = builddir::parse_hold_name(name)) {
      if (hold->second != 0 && proc::is_process_alive(hold->second)) continue;
      walk.add(StorageKind::Leftovers, path, modified(path),
               fmt::format("the process that held the build directory ({}) is gone", hold->second));
    } else if (auto stem =
                   without_suffix(name, ".json") ? without_suffix(name, ".json") : without_suffix(name, ".lock")) {
      if (path_exists(builds / *stem)) continue;
      walk.add(StorageKind::Leftovers, path, modified(path), "the build directory it belonged to is gone");
    }
  }
}

void walk_artifact_entries(Walk& walk) {
  for (const auto& path : walk.list("artifacts/e"))
    walk.add(StorageKind::ArtifactCache, path, modified(path / "entry.json"), std::nullopt);
}

// Answers remembered by the artifact cache: unit-key lookups, queries and
// manifests by age; link records by whether their library is still the same.
void walk_remembered_answers(Walk& walk) {
  fs::path artifacts = walk.cache / "artifacts";
  for (auto [dir, days] : {std::pair{"h", 14}, std::pair{"q", 14}, std::pair{"m", 30}})
    for (const auto& path : walk.list(fs::path("artifacts") / dir)) {
      std::uint64_t time = modified(path);
      walk.add(StorageKind::RememberedAnswers, path, time, unused_for(days, time, walk.now_ns));
    }
  for (const auto& path : walk.list("artifacts/l"))
    walk.add(StorageKind::RememberedAnswers, path, modified(path),
             reason_if(!artifact_cache::entry_rlib_is_under(artifacts, path), "the library it describes is gone"));
}

std::optional<std::string> failure_record_reason(const fs::path& record) {
  auto value = util::read_json_file(record);
  auto version = value ? util::json_string(*value, "zelkorin") : util::fail("unreadable");
  if (!version) return "it is not a record Zelkorin reads";
  if (*version == util::program_version()) return std::nullopt;
  return fmt::format("Zelkorin {} recorded it", *version);
}

std::optional<std::string> driver_reason(const fs::path& dir, std::uint64_t time, std::uint64_t now_ns) {
  auto record = util::read_json_file(dir / "compiler.json");
  auto sysroot = record ? util::json_string(*record, "sysroot") : util::fail("unreadable");
  if (!sysroot) return reason_if(older_than(time, kDayNs, now_ns), "no driver was built in it");
  if (!path_exists(fs::path(*sysroot))) return fmt::format("its toolchain {} is gone", *sysroot);
  return std::nullopt;
}

void walk_drivers(Walk& walk) {
  for (const auto& path : walk.list("drivers")) {
    std::string name = name_of(path);
    if (name == "could-not-build") {
      for (const auto& record : list_subdir_sorted(path))
        walk.add(StorageKind::CompilerDrivers, record, modified(record), failure_record_reason(record));
      continue;
    }
    std::uint64_t time = modified(path);
    if (name.size() >= 6 && name.starts_with("build-"))
      walk.add(StorageKind::CompilerDrivers, path, time,
               reason_if(older_than(time, kDayNs, walk.now_ns), "an unfinished driver build"));
    else
      walk.add(StorageKind::CompilerDrivers, path, time, driver_reason(path, time, walk.now_ns));
  }
}

// Source copies for installs, each with the lock an install holds on it.
void walk_sources(Walk& walk) {
  fs::path src = walk.cache / "src";
  for (const auto& path : walk.list("src")) {
    std::string name = name_of(path);
    std::uint64_t time = modified(path);
    if (name.size() >= 5 && name.starts_with('.') && name.ends_with(".part")) {
      walk.add(StorageKind::Leftovers, path, time,
               reason_if(older_than(time, kHourNs, walk.now_ns), "a copy that never finished"));
    } else if (names_directory(path)) {
      fs::path complete = path / ".zelko-complete";
      std::uint64_t used = util::names_regular_file(complete) ? modified(complete) : time;
      walk.add(StorageKind::ProgramSources, path, used, std::nullopt, {src / (name + ".lock")});
    } else if (auto stem = without_suffix(name, ".lock")) {
      if (path_exists(src / *stem)) continue;
      walk.add(StorageKind::Leftovers, path, time, "the source it belonged to is gone");
    }
  }
}

void walk_collected(Walk& walk) {
  for (const auto& path : walk.list("collected")) {
    std::uint64_t time = modified(path);
    std::optional<std::string> reason;
    if (auto record = builddir::read_collected_record(path); !record)
      reason = "it is not a notice Zelkorin can read";
    else if (!util::names_regular_file(record->first / "Cargo.toml"))
      reason = fmt::format("its workspace {} is gone", util::os_to_string_lossy(record->first));
    else
      reason = reason_if(older_than(time, 30 * kDayNs, walk.now_ns), "unread for 30 days");
    walk.add(StorageKind::RememberedAnswers, path, time, std::move(reason));
  }
}

void walk_downloads(Walk& walk) {
  for (const auto& path : walk.list("downloads")) {
    std::uint64_t time = modified(path);
    walk.add(StorageKind::Downloads, path, time,
             reason_if(older_than(time, 7 * kDayNs, walk.now_ns), "an unfinished download, a week old"));
  }
}

void walk_memo(Walk& walk) {
  for (const auto& group : walk.list("memo"))
    for (const auto& path : list_subdir_sorted(group)) {
      std::uint64_t time = modified(path);
      walk.add(StorageKind::RememberedAnswers, path, time, unused_for(30, time, walk.now_ns));
    }
}

// Whose work a `tmp/` entry was: a self-update's staging directory says so
// by its name; the rest are a removal's remains.
std::string leftover_reason(std::string_view name) {
  return name.starts_with("self-update-") ? "left by a self-update that stopped" : "left by a removal that stopped";
}

// What a removal, a store, an install or a self-update left in a `tmp/`
// directory; the work directory of a process that still runs is its own.
void walk_leftovers(Walk& walk) {
  for (const char* tmp : {"tmp", "artifacts/tmp"})
    for (const auto& path : walk.list(tmp)) {
      std::uint64_t time = modified(path);
      const std::string name = name_of(path);
      auto owner = tmp_entry_owner(name);
      bool running = owner && proc::is_process_alive(*owner);
      walk.add(StorageKind::Leftovers, path, time,
               reason_if(!running && older_than(time, kHourNs, walk.now_ns), leftover_reason(name)));
    }
}

// Every link of a shared file that the entries hold, so that the collection
// knows when the last of them goes.
LinkedFileTable count_links(const std::vector<CacheEntry>& entries) {
  LinkedFileTable linked;
  std::size_t listed = 0;
  for (const auto& entry : entries) listed += entry.shared_files.size();
  linked.reserve(listed);
  for (const auto& entry : entries)
    for (const auto& shared : entry.shared_files) {
      LinkedFile& file = linked[shared.key];
      file.bytes = shared.bytes;
      file.link_count = std::max(file.link_count, shared.link_count);
      file.links_in_cache += shared.links_here;
      file.links_left += shared.links_here;
    }
  return linked;
}

// The entry's shared files by key, so that each is listed once however many
// of its links the tree holds: open addressing over positions in the list.
class SharedFileIndex {
 public:
  explicit SharedFileIndex(std::vector<SharedFile>& files) : files_(files) { grow(files.size()); }

  SharedFile& find_or_add(FileKey key, std::uint64_t bytes, std::uint64_t link_count) {
    for (std::size_t at = FileKeyHash{}(key)&mask_;; at = (at + 1) & mask_) {
      std::uint32_t slot = slots_[at];
      if (slot == 0) break;
      if (files_[slot - 1].key == key) return files_[slot - 1];
    }
    files_.push_back(SharedFile{key, bytes, 0, link_count});
    if (files_.size() * 2 > slots_.size())
      grow(files_.size());
    else
      place(files_.size() - 1);
    return files_.back();
  }

 private:
  // Room for twice `count` positions at least, every listed file placed.
  void grow(std::size_t count) {
    std::size_t size = 64;
    while (size < count * 2 + 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < files_.size(); ++i) place(i);
  }

  void place(std::size_t position) {
    std::size_t at = FileKeyHash{}(files_[position].key) & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = static_cast<std::uint32_t>(position + 1);
  }

  std::vector<SharedFile>& files_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::size_t FileKeyHash::operator()(const FileKey& key) const noexcept {
  std::uint64_t x = key.index * 0x9E3779B97F4A7C15ULL ^ (key.volume + 0x632BE59BD9B4E019ULL);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

std::uint64_t CacheEntry::total_bytes() const {
  std::uint64_t total = bytes;
  for (const auto& shared : shared_files) total += shared.bytes;
  return total;
}

std::optional<std::uint32_t> tmp_entry_owner(std::string_view name) {
  // "install-<pid>", "self-update-<pid>", "<content>-<pid>" and
  // "discard-<pid>-<name>".
  std::string_view digits;
  if (name.starts_with("discard-")) {
    std::string_view rest = name.substr(8);
    digits = rest.substr(0, rest.find('-'));
  } else if (auto dash = name.rfind('-'); dash != std::string_view::npos) {
    digits = name.substr(dash + 1);
  }
  if (!is_digits(digits)) return std::nullopt;
  auto pid = util::parse_integer<std::uint32_t>(digits);
  if (!pid || *pid == 0) return std::nullopt;
  return *pid;
}

std::vector<fs::path> list_dir_sorted(const fs::path& dir) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  std::ranges::sort(paths,
                    [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return paths;
}

std::optional<fs::path> own_dir(const fs::path& base, const fs::path& relative) {
  fs::path dir = base;
  for (const auto& part : relative) {
    dir /= part;
    auto stat = platform::stat_path(dir, false);
    if (!stat || !stat->directory) return std::nullopt;
  }
  return dir;
}

std::vector<fs::path> list_own_dir_sorted(const fs::path& base, const fs::path& relative) {
  auto dir = own_dir(base, relative);
  if (!dir) return {};
  return list_dir_sorted(*dir);
}

std::vector<fs::path> list_subdir_sorted(const fs::path& dir) {
  return list_own_dir_sorted(dir.parent_path(), dir.filename());
}

void measure_tree(const fs::path& path, CacheEntry& entry) {
  SharedFileIndex shared(entry.shared_files);
  auto count = [&](const platform::FileStat& stat) {
    if (stat.directory || stat.links <= 1) {
      entry.bytes += stat.size;
      return;
    }
    shared.find_or_add(FileKey{stat.volume, stat.index}, stat.size, stat.links).links_here += 1;
  };
  auto top = platform::stat_path(path, false);
  if (!top) return;
  count(*top);
  if (!top->directory) return;
  // Links are counted by their own size and never entered.
  (void)platform::walk_tree(path, [&](std::string_view, const util::IoResult<platform::FileStat>& stat) {
    if (!stat) return false;
    count(*stat);
    return stat->directory;
  });
}

void add_entry(std::vector<CacheEntry>& entries, StorageKind kind, const fs::path& path,
               std::vector<fs::path> extra_paths, std::uint64_t last_used_ns, std::optional<std::string> reason,
               std::optional<fs::path> workspace) {
  CacheEntry entry;
  entry.path = path;
  entry.kind = kind;
  entry.last_used_ns = last_used_ns;
  entry.reason = std::move(reason);
  entry.workspace = std::move(workspace);
  measure_tree(path, entry);
  for (const auto& extra : extra_paths)
    if (auto stat = platform::stat_path(extra, false)) entry.bytes += stat->size;
  entry.extra_paths = std::move(extra_paths);
  entries.push_back(std::move(entry));
}

ClassifiedCache classify_entries(const fs::path& cache_dir, std::uint64_t now_ns) {
  Walk walk{cache_dir, now_ns, {}};
  walk_linked_work_dirs(walk);
  walk_builds(walk);
  walk_artifact_entries(walk);
  walk_remembered_answers(walk);
  walk_drivers(walk);
  walk_sources(walk);
  walk_collected(walk);
  walk_downloads(walk);
  walk_memo(walk);
  walk_leftovers(walk);
  ClassifiedCache classified;
  classified.linked = count_links(walk.entries);
  classified.entries = std::move(walk.entries);
  return classified;
}

std::uint64_t classified_bytes(const ClassifiedCache& classified) {
  std::uint64_t total = 0;
  std::unordered_set<FileKey, FileKeyHash> counted;
  counted.reserve(classified.linked.size());
  for (const auto& entry : classified.entries) {
    total += entry.bytes;
    for (const auto& shared : entry.shared_files)
      if (counted.insert(shared.key).second) total += shared.bytes;
  }
  return total;
}

}  // namespace space
