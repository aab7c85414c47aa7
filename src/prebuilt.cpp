#include "prebuilt.hpp"

#include <algorithm>
#include <chrono>

namespace prebuilt {
namespace {

namespace fs = std::filesystem;

// Component-wise: "/a/b" leads "/a/b/c" and "/a/b" itself, not "/a/bc". A
// trailing separator on the directory (an empty last component) is ignored.
bool leads(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) return true;
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

}  // namespace

EntryTime entry_with_mtime(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  std::uint64_t ns = 0;
  if (!ec) {
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (count > 0) ns = static_cast<std::uint64_t>(count);
  }
  return {ns, entry.path()};
}

bool keeps_env_var(std::string_view name) { return name != "_" && name != "OLDPWD"; }

bool outside_excluded(const fs::path& path, const std::vector<fs::path>& excluded) {
  return std::none_of(excluded.begin(), excluded.end(), [&](const fs::path& dir) { return leads(dir, path); });
}

}  // namespace prebuilt
