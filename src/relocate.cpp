#include "relocate.hpp"

#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"

namespace relocate {
namespace {

std::mutex slot_mutex;
std::optional<util::LockFile> cache_lock_slot;

std::optional<util::LockFile> take_shared_cache_lock(const std::filesystem::path& lock_path, const WaitNote& on_wait) {
  if (!util::ensure_dir(lock_path.parent_path())) return std::nullopt;
  auto lock = util::lock_or_wait(lock_path, platform::LockMode::Shared, [&] {
    if (on_wait) on_wait("waiting for Zelkorin's cache to finish moving");
  });
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace

util::Result<CacheLocation> read_cache_location(const std::filesystem::path& home) {
  auto file = home / "cache.json";
  auto default_dir = home / "cache";
  auto text = platform::read_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return CacheLocation{default_dir, false};
    return util::fail(fmt::format("cannot read {}, which says where Zelkorin's cache is: {}",
                                  util::os_to_string_lossy(file), util::error_text(text.error())));
  }
  auto value = util::parse_json(*text);
  auto dir = value.and_then([](const boost::json::value& record) { return util::json_string(record, "dir"); });
  if (!dir || !util::json_number_is(*value, "format", 1) || !std::filesystem::path(*dir).is_absolute()) {
    return util::fail(fmt::format(
        "{} does not say where Zelkorin's cache is (`zelko cache move` writes it); without it the cache is {}",
        util::os_to_string_lossy(file), util::os_to_string_lossy(default_dir)));
  }
  return CacheLocation{std::move(*dir), true};
}

util::Result<CacheDir> open_cache(const std::filesystem::path& home, const WaitNote& on_wait) {
  auto lock = take_shared_cache_lock(home / "cache.lock", on_wait);
  {
    std::lock_guard guard(slot_mutex);
    cache_lock_slot = std::move(lock);
  }
  auto location = read_cache_location(home);
  if (!location) return tl::unexpected(location.error());
  std::error_code ec;
  if (location->from_file && !std::filesystem::is_directory(location->dir, ec)) {
    return util::fail(fmt::format(
        "Zelkorin's cache is at {} (`zelko cache move` put it there), which does not exist: if it is on a disk that "
        "is not mounted, mount it; `zelko cache move DIR` starts an empty one in DIR",
        util::os_to_string_lossy(location->dir)));
  }
  return CacheDir{location->dir, location->from_file};
}

util::Layout open_layout(std::filesystem::path home, const WaitNote& on_wait) {
  return util::Layout(std::move(home), [on_wait](const std::filesystem::path& home) { return open_cache(home, on_wait); });
}

void release_cache_lock() {
  std::lock_guard guard(slot_mutex);
  cache_lock_slot.reset();
}

}  // namespace relocate
