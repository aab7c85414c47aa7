// Removing one entry of the cache: each kind its own safe way, and a build
// directory or program source only when nothing uses it.

#include "space/removal.hpp"

#include <fmt/format.h>

#include "artifact_cache/discard.hpp"
#include "builddir/builddir.hpp"
#include "platform/fs.hpp"
#include "proc.hpp"
#include "util/files.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace space {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRecentUseNs = 15 * 60 * 1'000'000'000ULL;

RemovalFailed cannot_remove(const fs::path& path, const std::error_code& ec) {
  return RemovalFailed{fmt::format("cannot remove {}: {}", util::os_to_string_lossy(path), util::error_text(ec))};
}

bool is_gone(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A work directory that a removal moves the entry into is the cache's own:
// through a link, the entry and its deletion would go somewhere else. The
// collection removes such a link as a leftover of its own.
std::optional<RemovalFailed> linked_work_dir(const fs::path& path, const fs::path& work_dir) {
  auto stat = platform::stat_path(work_dir, false);
  if (!stat || !stat->link) return std::nullopt;
  return RemovalFailed{fmt::format("cannot remove {}: {} is a link, not the cache's own directory",
                                   util::os_to_string_lossy(path), util::os_to_string_lossy(work_dir))};
}

// Out of sight by one rename, so that no process ever sees it half deleted
// under its own name; what a deletion that stops leaves stays under `tmp/`.
tl::expected<std::optional<fs::path>, RemovalFailed> move_to_tmp(const fs::path& cache_dir, const fs::path& path) {
  fs::path tmp = cache_dir / "tmp";
  if (auto linked = linked_work_dir(path, tmp)) return tl::unexpected(std::move(*linked));
  if (auto made = util::ensure_dir(tmp); !made) return tl::unexpected(cannot_remove(path, made.error()));
  fs::path moved = tmp / fmt::format("{}.{}", util::os_to_string_lossy(path.filename()), util::new_ulid());
  std::error_code ec;
  fs::rename(path, moved, ec);
  if (is_gone(ec)) return std::optional<fs::path>{};
  if (ec) return tl::unexpected(cannot_remove(path, ec));
  return std::optional<fs::path>{moved};
}

void delete_tree(const fs::path& path) { (void)platform::remove_tree(path); }

void delete_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The lock a command of the program holds (shared) on the entry while it
// uses it; taken exclusively, it keeps every new user out until the removal
// is done.
std::optional<fs::path> entry_lock_path(const std::vector<fs::path>& extra_paths) {
  for (const auto& extra : extra_paths)
    if (extra.extension() == ".lock") return extra;
  return std::nullopt;
}

// Cargo's own lock, then the running processes, then a use too recent for
// any of them to show yet.
util::Result<std::optional<std::string>> build_dir_user_text(const fs::path& path, const util::Environment& env) {
  if (cargo_lock_held_under(path)) return std::optional<std::string>{"a Cargo is building in it"};
  auto processes = list_running_processes();
  if (!processes) return util::fail(std::move(processes.error()));
  if (auto user = builddir::build_dir_user(path, *processes, env)) return user;
  std::uint64_t now_ns = util::now_unix_ns();
  if (auto marker = builddir::read_build_dir_marker(path); marker && marker->last_used_ns + kRecentUseNs > now_ns)
    return std::optional<std::string>{
        fmt::format("it was used {}, since the collection began", util::format_age(marker->last_used_ns, now_ns))};
  return std::optional<std::string>{};
}

RemovalOutcome discard_artifact_entry(const fs::path& cache_dir, const fs::path& path) {
  // A wrapper restoring the entry holds its record shared from its first
  // read to its last write; the entry goes only when no restore is under way,
  // and no restore starts while it goes.
  auto record = util::try_lock_existing(path / "entry.json", platform::LockMode::Exclusive);
  if (record && std::holds_alternative<util::Busy>(*record)) return InUse{"a build is restoring it"};
  if (auto linked = linked_work_dir(path, cache_dir / "artifacts" / "tmp")) return std::move(*linked);
  if (auto discarded = artifact_cache::discard_entry(cache_dir / "artifacts", path); !discarded)
    return cannot_remove(path, discarded.error());
  return Removed{};
}

RemovalOutcome remove_other(const fs::path& cache_dir, const fs::path& path) {
  auto stat = platform::stat_path(path, false);
  if (!stat) return Removed{};
  std::error_code ec;
  if (!stat->directory) {
    fs::remove(path, ec);
    if (ec && !is_gone(ec)) return cannot_remove(path, ec);
    return Removed{};
  }
  fs::path parent = path.parent_path();
  if (parent.filename() == "tmp") {
    // A leftover of a process that still runs is that process's work.
    if (auto owner = tmp_entry_owner(util::os_to_string_lossy(path.filename()));
        owner && proc::is_process_alive(*owner))
      return InUse{fmt::format("process {} is working in it", *owner)};
    if (auto removed = platform::remove_tree(path); !removed) return cannot_remove(path, removed.error());
    return Removed{};
  }
  auto moved = move_to_tmp(cache_dir, path);
  if (!moved) return std::move(moved.error());
  if (*moved) {
    if (auto removed = platform::remove_tree(**moved); !removed) return cannot_remove(path, removed.error());
  }
  return Removed{};
}

}  // namespace

bool is_cargo_lock_name(const fs::path& path) {
  std::string name = util::os_to_string_lossy(path.filename());
  return name.size() > 6 && name.starts_with(".cargo-") && name.ends_with("lock");
}

bool cargo_lock_held_under(const fs::path& dir) {
  // Cargo locks `<dir>/<profile>/` and `<dir>/<target>/<profile>/`: the
  // directory and two levels below it are searched, no deeper.
  auto held = [](const fs::path& path) {
    if (!is_cargo_lock_name(path)) return false;
    auto stat = platform::stat_path(path, true);
    if (!stat || stat->directory) return false;
    // Never made anew: a file gone since the listing is no lock anyone holds.
    auto lock = util::try_lock_existing(path, platform::LockMode::Exclusive);
    return lock && std::holds_alternative<util::Busy>(*lock);
  };
  auto is_dir = [](const fs::path& path) {
    auto stat = platform::stat_path(path, true);
    return stat && stat->directory;
  };
  // A linked directory is not entered: what lies behind it is not the
  // build's.
  for (const auto& first : list_subdir_sorted(dir)) {
    if (held(first)) return true;
    if (!is_dir(first)) continue;
    for (const auto& second : list_subdir_sorted(first)) {
      if (held(second)) return true;
      if (!is_dir(second)) continue;
      for (const auto& third : list_subdir_sorted(second))
        if (held(third)) return true;
    }
  }
  return false;
}

util::Result<std::vector<platform::ProcessEntry>> list_running_processes() {
  auto processes = proc::list_processes();
  if (!processes)
    return util::fail(
        fmt::format("cannot list the running processes, so cannot tell which build directories they use: {}",
                    util::error_text(processes.error())));
  std::uint32_t self = platform::current_pid();
  std::erase_if(*processes, [&](const platform::ProcessEntry& p) { return p.pid == self; });
  return std::move(*processes);
}

RemovalOutcome build_dir_in_use(const fs::path& cache_dir, const fs::path& path,
                                const std::vector<fs::path>& extra_paths, bool is_build_dir,
                                const util::Environment& env) {
  util::LockFile entry_lock;
  auto lock_path = entry_lock_path(extra_paths);
  if (lock_path) {
    auto taken = util::try_lock_exclusive(*lock_path);
    if (!taken) return RemovalFailed{util::error_text(taken.error())};
    if (std::holds_alternative<util::Busy>(*taken))
      return InUse{is_build_dir ? "a Zelkorin command is using it" : "an install is using it"};
    entry_lock = std::move(std::get<util::LockFile>(*taken));
  }

  if (is_build_dir) {
    auto user = build_dir_user_text(path, env);
    if (!user) return RemovalFailed{std::move(user.error().message)};
    if (*user) return InUse{std::move(**user)};
  }

  auto moved = move_to_tmp(cache_dir, path);
  if (!moved) return std::move(moved.error());
  for (const auto& extra : extra_paths)
    if (extra != lock_path) delete_file(extra);
  // The lock file goes while it is still held, so that a command that opens
  // it from now on makes a new one rather than waiting on this one.
  if (lock_path) delete_file(*lock_path);
  entry_lock.release();
  if (*moved) delete_tree(**moved);
  return Removed{};
}

RemovalOutcome remove_entry(const fs::path& cache_dir, const CacheEntry& entry) {
  return remove_entry(cache_dir, entry, util::process_environment());
}

RemovalOutcome remove_entry(const fs::path& cache_dir, const CacheEntry& entry, const util::Environment& env) {
  switch (entry.kind) {
    case StorageKind::BuildDirectories:
      return build_dir_in_use(cache_dir, entry.path, entry.extra_paths, true, env);
    case StorageKind::ProgramSources:
      return build_dir_in_use(cache_dir, entry.path, entry.extra_paths, false, env);
    case StorageKind::ArtifactCache:
      return discard_artifact_entry(cache_dir, entry.path);
    default:
      return remove_other(cache_dir, entry.path);
  }
}

}  // namespace space
