#include "space.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include "util/json.hpp"
#include "util/lock.hpp"

namespace space {

bool collection_running(const std::filesystem::path& cache_dir) {
  const auto lock_path = cache_dir / "gc.lock";
  std::error_code ec;
  if (!std::filesystem::exists(lock_path, ec)) return false;
  auto attempt = util::try_lock_exclusive(lock_path);
  return attempt && std::holds_alternative<util::Busy>(*attempt);
}

util::Result<VolumeSpace> free_space(const std::filesystem::path& path) {
  std::error_code ec;
  auto info = std::filesystem::space(path, ec);
  if (ec) return util::fail(fmt::format("cannot measure the free space of {}: {}", path.string(), ec.message()));
  return VolumeSpace{info.available, info.capacity};
}

std::optional<boost::json::value> read_usage_json(const std::filesystem::path& cache_dir) {
  auto usage = util::read_json_file(cache_dir / "usage.json");
  if (!usage || !usage->is_object() || !util::json_u64_field(*usage, "total_bytes")) return std::nullopt;
  return usage;
}

std::optional<std::string> start_background_gc_if_due(const config::EffectiveSettings&, const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace space
