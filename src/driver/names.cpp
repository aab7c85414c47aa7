// A driver directory's name covers the carried project and the toolchain's
// place, so that neither a changed project nor a moved toolchain meets a
// driver built from something else.

#include "driver/names.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "driver/project.hpp"
#include "util/build_identity.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace driver {

namespace {

constexpr std::uint32_t kCfgThresholds[] = {99, 100};

std::optional<std::string_view> line_value(std::string_view text, std::string_view prefix) {
  for (auto line : util::split_lines(text))
    if (line.starts_with(prefix)) return util::trim(line.substr(prefix.size()));
  return std::nullopt;
}

// "<commit12>-<host>"
util::Result<std::string> compiler_label(std::string_view version_text) {
  auto commit = line_value(version_text, "commit-hash: ");
  if (!commit) return util::fail("`rustc -vV` has no `commit-hash` line");
  auto host = line_value(version_text, "host: ");
  if (!host) return util::fail("`rustc -vV` has no `host` line");
  return fmt::format("{}-{}", commit->substr(0, 12), *host);
}

std::string digest16(std::vector<std::string> parts) {
  return util::short_digest(std::span<const std::string>(parts)).substr(0, 16);
}

std::vector<std::string> project_parts() {
  std::vector<std::string> parts{std::string(kCargoToml)};
  for (const auto& [name, text] : project_sources()) {
    parts.emplace_back(name);
    parts.emplace_back(text);
  }
  return parts;
}

// The carried project is tens of kilobytes and the same for the whole
// process, while one session asks for the same names several times: each
// digest is computed once per `key` (the parts besides the project).
template <class Compute>
std::string remembered_digest(const std::string& key, Compute compute) {
  static std::mutex mutex;
  static std::map<std::string, std::string> digests;
  std::lock_guard guard(mutex);
  auto [at, added] = digests.try_emplace(key);
  if (added) at->second = compute();
  return at->second;
}

}  // namespace

std::string release_text(std::string_view version_text) {
  if (auto release = line_value(version_text, "release: ")) return std::string(*release);
  auto lines = util::split_lines(version_text);
  return lines.empty() ? std::string() : std::string(util::trim(lines.front()));
}

std::optional<std::uint32_t> release_minor(std::string_view version_text) {
  auto release = line_value(version_text, "release: ");
  if (!release) return std::nullopt;
  auto dot = release->find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = release->substr(dot + 1);
  return util::parse_integer<std::uint32_t>(rest.substr(0, rest.find('.')));
}

std::string toolchain_name(const fs::path& sysroot) {
  fs::path name = sysroot.filename();
  if (name.empty()) name = sysroot.parent_path().filename();
  return util::os_to_string_lossy(name.empty() ? sysroot : name);
}

util::Result<fs::path> driver_dir(const fs::path& cache_dir, const engine::CompilerProbe& probe) {
  auto label = compiler_label(probe.version_text);
  if (!label) return util::fail(label.error());
  std::string sysroot = util::os_to_string_lossy(util::canonical_or_given(probe.sysroot));
  std::string digest = remembered_digest("dir " + sysroot, [&] {
    auto parts = project_parts();
    parts.push_back(sysroot);
    return digest16(std::move(parts));
  });
  return cache_dir / "drivers" / fmt::format("{}-{}", *label, digest);
}

util::Result<fs::path> status_path(const fs::path& cache_dir, const engine::CompilerProbe& probe) {
  auto label = compiler_label(probe.version_text);
  if (!label) return util::fail(label.error());
  std::vector<std::string> parts{probe.version_text, toolchain_name(probe.sysroot),
                                 std::string(util::program_version())};
  std::string digest = remembered_digest(fmt::format("status {} {}{}", parts[0].size(), parts[0], parts[1]), [&] {
    auto project = project_parts();
    parts.insert(parts.end(), project.begin(), project.end());
    return digest16(std::move(parts));
  });
  return cache_dir / "drivers/could-not-build" / fmt::format("{}-{}", *label, digest);
}

std::string cfg_flags(std::uint32_t minor) {
  std::string flags;
  for (auto threshold : kCfgThresholds) {
    flags += fmt::format(" --check-cfg cfg(zelko_rustc_ge_{})", threshold);
    if (minor >= threshold) flags += fmt::format(" --cfg zelko_rustc_ge_{}", threshold);
  }
  return flags;
}

}  // namespace driver
