/*
 * Records which processes may be running Cargo, as one empty file per process id in the runs
 * directory, and repairs a collection of Cargo's downloads that ended part way. register_cargo_run
 * takes the directory's exclusive `.lock`, replays any `.cleaning` record, prunes the files of
 * ended processes, and only then writes its own file. A process-wide slot guarded by a mutex keeps
 * that file, so registration happens once and unregister_cargo_run can delete it. The repair
 * removes each candidate under the Cargo home that is gone or changed since shortly before the
 * recorded start, and only then deletes the record.
 */
#include "space/cargo_runs.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "platform/process.hpp"
#include "proc.hpp"
#include "space/entry.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace space {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRepairSlackNs = 2'000'000'000;

// The `<pid>` file this process registered with; a process registers once.
struct Slot {
  std::mutex mutex;
  // Set only after the file is written, so a failed registration can be tried again; cleared by
  // unregister_cargo_run.
  std::optional<fs::path> file;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

std::string cannot_register(const fs::path& dir, std::string_view why) {
  return fmt::format(
      "cannot record in {} that this command runs Cargo, and a collection could remove Cargo's "
      "records under it: {}",
      util::os_to_string_lossy(dir), why);
}

// A process id as a register file names it: an optional "+", then digits, within 32 bits.
std::optional<std::uint32_t> pid_of_name(std::string_view name) {
  // "+123" and "123" both give 123; "+", "12a" and names starting with '.' such as `.lock` give
  // nothing.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Digits beyond 32 bits make from_chars report out of range, so "4294967296" is rejected.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// A checked `.cleaning`: where Cargo was collecting, and since when.
struct CleanRecord {
  std::uint64_t began_ns = 0;
  fs::path cargo_home;
};

// Equal as written, but for `.` parts and a trailing separator.
bool same_place(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // A trailing separator leaves an empty filename, so "a/b/" becomes "a/b"; a root such as "/"
    // has no relative part and stays as it is.
    return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
  };
  return normal(a) == normal(b);
}

util::Result<std::optional<CleanRecord>> parse_clean_record(const fs::path& record) {
  const std::string shown = util::os_to_string_lossy(record);
  auto bytes = platform::read_file(record);
  if (!bytes) {
    // No record means no clean was left part way: an empty optional, not an error.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<CleanRecord>();
    return util::fail(
        fmt::format("cannot read {}, which says whether Cargo's clean of its downloads ended part way: {}", shown,
                    util::error_text(bytes.error())));
  }
  std::string text = util::to_valid_utf8(*bytes);
  auto value = util::parse_json(text);
  if (!value)
    return util::fail(fmt::format("{} is not a record of Cargo's clean of its downloads: {}", shown, value.error()));
  auto began = util::json_u64(*value, "began_ns");
  auto home = util::json_string(*value, "cargo_home");
  // All three must hold: format exactly 1, began_ns an unsigned number and cargo_home a string.
  if (!util::json_number_is(*value, "format", 1) || !began || !home)
    return util::fail(fmt::format("{} is not a record of Cargo's clean of its downloads of format {}: {}", shown, 1,
                                  util::trim(text)));
  // Only the program's own Cargo home is ever collected, so a record that
  // names another directory was not written by a collection: deleting there
  // would remove what is not ours.
  fs::path own_home = record.parent_path().parent_path() / "cargo";
  if (!same_place(fs::path(*home), own_home))
    return util::fail(fmt::format("{} is not a record of Cargo's clean of its downloads: it names {}, not {}", shown,
                                  *home, util::os_to_string_lossy(own_home)));
  return std::optional<CleanRecord>(CleanRecord{*began, fs::path(*home)});
}

// The directories a collection of Cargo's downloads removes whole, in the
// order the repair looks at them; none behind a link in the Cargo home's
// own layout.
std::vector<fs::path> repair_candidates(const fs::path& cargo_home) {
  // Source and checkout directories lie two levels down, under a group directory; index and
  // database directories lie one level down. A missing parent, or one reached through a link,
  // gives no candidates.
  std::vector<fs::path> candidates;
  for (const char* parent : {"registry/src", "git/checkouts"})
    for (const auto& group : list_own_dir_sorted(cargo_home, parent))
      for (auto& entry : list_subdir_sorted(group)) candidates.push_back(std::move(entry));
  for (const char* parent : {"registry/index", "git/db"})
    for (auto& entry : list_own_dir_sorted(cargo_home, parent)) candidates.push_back(std::move(entry));
  return candidates;
}

// Whether Cargo may have begun to remove the candidate: it is gone, or one
// of its directories changed since the cut-off (removing a file changes its
// directory's time).
util::Result<bool> touched_since(const fs::path& candidate, std::uint64_t cutoff_ns) {
  auto cannot = [&](const std::error_code& ec) {
    return util::fail(fmt::format("cannot read {}, which Cargo's clean of its downloads may have begun to remove: {}",
                                  util::os_to_string_lossy(candidate), util::error_text(ec)));
  };
  // Depth first; only entries whose own status is a directory are pushed, so links are never
  // followed, and files are never stat-ed.
  std::vector<fs::path> stack{candidate};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto stat = platform::stat_path(dir, false);
    if (!stat) {
      if (stat.error() == std::errc::no_such_file_or_directory) return true;
      return cannot(stat.error());
    }
    if (stat->mtime_ns >= cutoff_ns) return true;
    if (!stat->directory) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The directory vanishing between its stat and its listing, or during the listing, means it is
    // being removed.
    if (ec == std::errc::no_such_file_or_directory) return true;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      auto status = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_directory(status)) stack.push_back(it->path());
    }
    if (ec == std::errc::no_such_file_or_directory) return true;
    if (ec) return cannot(ec);
  }
  return false;
}

util::Result<void> repair(const CleanRecord& record) {
  // Saturates at 0. A start of 10 s gives a cut-off of 8 s; a start of 1 s gives 0, which every
  // modification time meets, so every existing candidate is removed.
  std::uint64_t cutoff = record.began_ns > kRepairSlackNs ? record.began_ns - kRepairSlackNs : 0;
  for (const auto& candidate : repair_candidates(record.cargo_home)) {
    auto touched = touched_since(candidate, cutoff);
    if (!touched) return util::fail(touched.error());
    if (!*touched) continue;
    std::error_code ec;
    fs::remove_all(candidate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return util::fail(fmt::format("cannot remove {}, which Cargo's clean of its downloads began to remove: {}",
                                    util::os_to_string_lossy(candidate), util::error_text(ec)));
  }
  return {};
}

std::vector<std::uint32_t> runs_alive(const fs::path& runs_dir, bool delete_ended) {
  std::vector<std::uint32_t> alive;
  for (const auto& entry : list_dir_sorted(runs_dir)) {
    auto pid = pid_of_name(util::os_to_string_lossy(entry.filename()));
    // Names that are not process ids, such as `.lock` and `.cleaning`, are skipped and never
    // deleted.
    if (!pid) continue;
    if (proc::is_process_alive(*pid)) {
      alive.push_back(*pid);
    } else if (delete_ended) {
      std::error_code ignored;
      fs::remove(entry, ignored);
    }
  }
  return alive;
}

}  // namespace

fs::path cargo_runs_dir(const fs::path& home) { return home / "cargo-runs"; }

util::Result<void> register_cargo_run(const fs::path& home, const RunsWaitNote& on_wait) {
  Slot& registration = slot();
  // The mutex is held for the whole registration, so concurrent callers in one process register
  // once, and any call after a success returns at once.
  std::lock_guard guard(registration.mutex);
  if (registration.file) return {};

  const fs::path dir = cargo_runs_dir(home);
  auto lock = util::lock_or_wait(dir / ".lock", platform::LockMode::Exclusive, [&] {
    if (on_wait) on_wait("waiting for Zelkorin to finish collecting Cargo's downloads");
  });
  if (!lock) return util::fail(cannot_register(dir, util::error_text(lock.error())));
  // A part-way clean is repaired before this process registers; if the repair fails, registration
  // fails and no file is written.
  if (auto problem = read_cargo_clean_record(dir / ".cleaning")) return util::fail(std::move(*problem));
  // The returned ids are not needed here; only the deletion of ended processes' files matters.
  prune_cargo_runs(dir);

  fs::path file = dir / std::to_string(platform::current_pid());
  if (auto written = util::write_bytes(file, ""); !written)
    return util::fail(cannot_register(dir, util::error_text(written.error())));
  registration.file = std::move(file);
  return {};
}

void unregister_cargo_run() {
  Slot& registration = slot();
  std::optional<fs::path> file;
  {
    std::lock_guard guard(registration.mutex);
    // Swapping under the mutex empties the slot, so a second call does nothing and a new
    // registration may follow; the removal runs without the lock.
    file.swap(registration.file);
  }
  if (!file) return;
  std::error_code ignored;
  fs::remove(*file, ignored);
}

std::vector<std::uint32_t> prune_cargo_runs(const fs::path& runs_dir) { return runs_alive(runs_dir, true); }

std::vector<std::uint32_t> live_cargo_runs(const fs::path& runs_dir) { return runs_alive(runs_dir, false); }

std::optional<std::string> read_cargo_clean_record(const fs::path& record) {
  auto parsed = parse_clean_record(record);
  if (!parsed) return std::move(parsed.error().message);
  if (!*parsed) return std::nullopt;
  // The record is deleted only after a full repair, so a failed repair leaves it for the next read
  // to retry.
  if (auto repaired = repair(**parsed); !repaired) return std::move(repaired.error().message);
  std::error_code ec;
  fs::remove(record, ec);
  // A record that is already gone is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fmt::format("cannot remove {}: {}", util::os_to_string_lossy(record), util::error_text(ec));
  return std::nullopt;
}

}  // namespace space
