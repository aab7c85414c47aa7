/*
 * Decides where the cache is, and holds each process's shared lock on `<home>/cache.lock` so that
 * a move, which needs that lock exclusively, waits for every user. open_cache first replays a
 * leftover journal if it can take the lock exclusively at once. It then takes the shared lock, and
 * if a journal has appeared meanwhile, it drops the lock, waits to replay it and tries again. The
 * hold it ends with lives in a process-wide slot that release_cache_lock empties. `cache.json`
 * names a place other than the default `<home>/cache`, and when it is absent the default applies.
 */
#include "relocate/location.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "relocate/journal.hpp"
#include "relocate/places.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"

namespace relocate {
namespace fs = std::filesystem;
namespace {

constexpr auto kReplayPoll = std::chrono::milliseconds(10);

// Guards `cache_lock_slot`, which open_cache fills and release_cache_lock empties, possibly from
// different threads.
std::mutex slot_mutex;
std::optional<util::LockFile> cache_lock_slot;
// Written by set_moving; while true, open_cache refuses at once.
std::atomic<bool> moving{false};

std::optional<util::LockFile> take_shared_cache_lock(const fs::path& lock_path, const WaitNote& on_wait, bool& noted) {
  // A lock directory that cannot be made, or a lock that cannot be taken, gives no lock rather
  // than an error, and the process goes on without a hold.
  if (!util::ensure_dir(lock_path.parent_path())) return std::nullopt;
  auto lock = util::lock_or_wait(lock_path, platform::LockMode::Shared, [&] {
    // `noted` belongs to the caller and outlives each call, so the waiting note is given at most
    // once across open_cache's retries.
    if (on_wait && !noted) on_wait("waiting for Zelkorin's cache to finish moving");
    noted = true;
  });
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Replays the journal with the cache lock held exclusively: once now when
// `wait` is false (nothing else may use the cache), else retrying until the
// lock is free or another process has replayed it.
util::Result<void> replay_alone(const fs::path& home, const WaitNote& on_note, bool wait) {
  const fs::path lock_path = home / "cache.lock";
  // Failing to make the directory, or to try the lock, skips the replay without failing the open.
  if (!util::ensure_dir(lock_path.parent_path())) return {};
  // Rechecked each round: when another process replays the journal and removes it, the loop ends
  // without this process doing anything.
  while (exists_no_follow(journal_path(home))) {
    auto attempt = util::try_lock_exclusive(lock_path);
    if (!attempt) return {};
    if (auto* lock = std::get_if<util::LockFile>(&*attempt)) {
      auto recovered = recover_interrupted_move(home, on_note);
      // The exclusive hold ends right after the replay, before open_cache takes its shared one.
      lock->release();
      return recovered;
    }
    if (!wait) return {};
    // Polls every 10 ms. A busy lock with `wait` false returns at once and leaves the journal to
    // whoever holds the lock.
    std::this_thread::sleep_for(kReplayPoll);
  }
  return {};
}

}  // namespace

util::Result<CacheLocation> read_cache_location(const fs::path& home) {
  auto file = home / "cache.json";
  auto default_dir = home / "cache";
  auto text = platform::read_file(file);
  if (!text) {
    // A missing `cache.json` means the default `<home>/cache`, with `from_file` false, so
    // open_cache does not require that directory to exist.
    if (text.error() == std::errc::no_such_file_or_directory) return CacheLocation{default_dir, false};
    return util::fail(fmt::format("cannot read {}, which says where Zelkorin's cache is: {}",
                                  util::os_to_string_lossy(file), util::error_text(text.error())));
  }
  auto value = util::parse_json(*text);
  auto dir = value.and_then([](const boost::json::value& record) { return util::json_string(record, "dir"); });
  // `*value` is read only when `dir` succeeded, which implies the parse succeeded too. A relative
  // `dir` is refused just like a malformed record.
  if (!dir || !util::json_number_is(*value, "format", 1) || !fs::path(*dir).is_absolute()) {
    return util::fail(fmt::format(
        "{} does not say where Zelkorin's cache is (`zelko cache move` writes it); without it the cache is {}",
        util::os_to_string_lossy(file), util::os_to_string_lossy(default_dir)));
  }
  return CacheLocation{std::move(*dir), true};
}

util::Result<void> write_cache_location(const fs::path& home, const fs::path& dir) {
  const fs::path file = home / "cache.json";
  const fs::path default_dir = home / "cache";
  auto canonical_default = util::canonicalize_simple(default_dir);
  // The place is compared lexically with the default and with the default's canonical form, so
  // `<home>/cache/` or a link-resolved spelling also counts as the default. The record is then
  // removed, and a record that is already missing is fine.
  if (same_path(dir, default_dir) || (canonical_default && same_path(dir, *canonical_default))) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec)
      return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(file), util::error_text(ec)));
    (void)platform::flush_dir(home);
    return {};
  }
  boost::json::object record;
  record["format"] = 1;
  record["dir"] = util::os_to_string_lossy(dir);
  if (auto written = util::write_json_durable(file, record); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(file), util::error_text(written.error())));
  return {};
}

util::Result<CacheDir> open_cache(const fs::path& home, const WaitNote& on_wait) {
  if (moving) return util::fail("Zelkorin's cache was used by the command moving it");
  // A move cut short: finished or undone now if nothing else uses the cache.
  if (exists_no_follow(journal_path(home)))
    if (auto recovered = replay_alone(home, on_wait, false); !recovered) return util::fail(recovered.error());
  bool noted = false;
  std::optional<util::LockFile> lock;
  for (;;) {
    lock = take_shared_cache_lock(home / "cache.lock", on_wait, noted);
    // A missing lock also ends the loop, and the process then runs without a hold.
    if (!lock || !exists_no_follow(journal_path(home))) break;
    // The mover this process waited for was cut short: nothing may use the
    // cache at either place until its journal is replayed.
    lock.reset();
    if (auto recovered = replay_alone(home, on_wait, true); !recovered) return util::fail(recovered.error());
  }
  {
    std::lock_guard guard(slot_mutex);
    // This may store an empty optional when no lock could be taken.
    cache_lock_slot = std::move(lock);
  }
  auto location = read_cache_location(home);
  if (!location) return tl::unexpected(location.error());
  // Only a place named by `cache.json` must exist; the default may be missing.
  if (location->from_file && !is_directory_followed(location->dir)) {
    return util::fail(fmt::format(
        "Zelkorin's cache is at {} (`zelko cache move` put it there), which does not exist: if it is on a disk that "
        "is not mounted, mount it; `zelko cache move DIR` starts an empty one in DIR",
        util::os_to_string_lossy(location->dir)));
  }
  return CacheDir{location->dir, location->from_file};
}

util::Layout open_layout(fs::path home, const WaitNote& on_wait) {
  // `on_wait` is captured by copy, so the opener does not depend on the caller's object staying
  // alive.
  return util::Layout(std::move(home), [on_wait](const fs::path& home) { return open_cache(home, on_wait); });
}

void release_cache_lock() {
  std::lock_guard guard(slot_mutex);
  cache_lock_slot.reset();
}

// Taking and dropping the mutex is enough: it returns only once no thread is inside the slot
// updates in open_cache or release_cache_lock.
void sync_cache_lock_slot() { std::lock_guard guard(slot_mutex); }

void set_moving(bool value) { moving = value; }

}  // namespace relocate
