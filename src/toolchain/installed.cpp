/*
 * Lists the toolchain directories under <home>/toolchains that hold a record file, and reads each
 * one's record for its version text and record lookup. External toolchains are never read from
 * disk: they are answered from their name or not at all.
 */
#include "toolchain/installed.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fs.hpp"
#include "util/paths.hpp"

namespace toolchain {

std::vector<ResolvedToolchain> installed_toolchains(const fs::path& home) {
  std::vector<ResolvedToolchain> found;
  std::error_code ec;
  // The walk ends quietly at the first iteration error, so a missing toolchains directory gives an
  // empty list rather than a failure.
  for (fs::directory_iterator it(toolchains_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = util::os_to_string_lossy(it->path().filename());
    // Dot names such as .locks and .staging hold bookkeeping, not toolchains.
    if (name.starts_with('.')) continue;
    std::error_code kind_ec;
    // An error from either check counts as "no", so an entry that cannot be inspected is left out.
    if (!it->is_directory(kind_ec) || !fs::is_regular_file(it->path() / kRecordFile, kind_ec)) continue;
    found.push_back({std::move(name), it->path(), false});
  }
  // Directory order is unspecified, so the list is sorted by name to be stable.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

std::string version_text(const ResolvedToolchain& toolchain) {
  if (toolchain.external) return toolchain.name;
  auto record = read_toolchain_record(toolchain.dir);
  return record ? record->version : toolchain.name;
}

fs::path tool_path(const fs::path& toolchain_dir, std::string_view program) {
  return toolchain_dir / "bin" / (std::string(program) + std::string(platform::exe_suffix()));
}

std::optional<ToolchainRecord> installed_record_of(const ResolvedToolchain& toolchain) {
  if (toolchain.external) return std::nullopt;
  auto record = read_toolchain_record(toolchain.dir);
  if (!record) return std::nullopt;
  return *record;
}

}  // namespace toolchain
