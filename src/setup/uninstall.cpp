#include "setup/uninstall.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "platform/user_path.hpp"
#include "relocate/location.hpp"
#include "setup/managed.hpp"
#include "setup/record.hpp"
#include "setup/startup_scan.hpp"
#include "setup/user_path.hpp"
#include "util/paths.hpp"

namespace setup {

namespace {

// Names that only the program gives what it keeps in its home and in its
// cache: names a user's own directory may hold as well (src, tmp, builds,
// config.toml) do not tell the program's directory from the user's.
constexpr std::array<std::string_view, 10> kHomeNames = {
    "setup.json",    "cache.json",    "cache.lock", "cache-move.json", "self-update.json",
    "installs.json", "installs.lock", "toolchains", "cargo-runs",      "bin/zelko"};
constexpr std::array<std::string_view, 8> kCacheNames = {"usage.json", "gc.lock",  "gc.log",  "gc-log.jsonl",
                                                         "artifacts",  "prebuilt", "drivers", "memo"};

bool holds_any(const fs::path& dir, std::span<const std::string_view> names) {
  std::error_code ec;
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return fs::exists(fs::symlink_status(dir / name, ec)); });
}

// Whether `ancestor` is `path` or a directory above it.
bool is_at_or_above(fs::path ancestor, const fs::path& path) {
  ancestor = ancestor.lexically_normal();
  if (!ancestor.has_filename()) ancestor = ancestor.parent_path();
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end(); ++a, ++p)
    if (p == path.end() || *a != *p) return false;
  return true;
}

// A directory that a wrong ZELKO_HOME or cache record could name is never
// deleted: the root, the user's home and the directories above it, and a
// directory that holds something but nothing the program made.
util::Result<void> check_removable(const fs::path& dir, std::string_view what, std::span<const std::string_view> names,
                                   const UserEnvironment& user) {
  fs::path canonical = util::canonical_or_given(dir);
  if (canonical == canonical.root_path())
    return util::fail(fmt::format("`zelko self uninstall` does not remove {}, {}: it is the root directory", what,
                                  util::os_to_string_lossy(dir)));
  if (user.home && is_at_or_above(canonical, util::canonical_or_given(*user.home)))
    return util::fail(
        fmt::format("`zelko self uninstall` does not remove {}, {}: it is your home directory or a directory above it",
                    what, util::os_to_string_lossy(dir)));
  std::error_code ec;
  if (!fs::is_empty(dir, ec) && !holds_any(dir, names))
    return util::fail(fmt::format("`zelko self uninstall` does not remove {}, {}: nothing in it was made by Zelkorin",
                                  what, util::os_to_string_lossy(dir)));
  return {};
}

// The recorded files and every start-up file under the user's home that any
// shell reads: a lost record loses none of the lines.
std::vector<fs::path> startup_files_to_clean(const boost::json::object& record, const UserEnvironment& user) {
  std::vector<fs::path> files;
  for (auto& edit : record_strings(record, "path_edits")) files.emplace_back(edit);
  if (!user.home) return files;
  for (auto& file : platform::every_user_path_file(*user.home)) files.push_back(std::move(file));
  for (const char* shell : {"bash", "zsh", "fish", "sh"})
    for (auto& file : doctor_setup_checks(std::string(shell), *user.home, "/etc"))
      if (is_at_or_above(*user.home, file)) files.push_back(std::move(file));
  return files;
}

}  // namespace

util::Result<UninstallOutcome> self_uninstall(const fs::path& home, const fs::path& program,
                                              const UserEnvironment& user) {
  if (auto notice = managed_install_notice(home, program)) return util::fail(*notice);
  auto cache = relocate::read_cache_location(home);
  if (!cache) return tl::unexpected(cache.error());
  std::error_code ec;
  const bool home_exists = fs::exists(home, ec);
  const bool moved_cache = cache->from_file && fs::exists(cache->dir, ec);
  if (home_exists)
    if (auto checked = check_removable(home, "Zelkorin's home", kHomeNames, user); !checked)
      return tl::unexpected(checked.error());
  if (moved_cache)
    if (auto checked = check_removable(cache->dir, "Zelkorin's cache", kCacheNames, user); !checked)
      return tl::unexpected(checked.error());

  auto read = read_setup_record(home);
  const boost::json::object record = read && read->is_object() ? read->as_object() : boost::json::object{};
  UninstallOutcome outcome;
  auto lines = remove_user_path_lines(startup_files_to_clean(record, user));
  outcome.removed = std::move(lines.removed);
  outcome.warnings = std::move(lines.warnings);
  // Only what setup made, and only once nothing else is in it.
  if (user.home)
    for (auto& dir : remove_created_dirs(record_strings(record, "created_dirs"), *user.home))
      outcome.removed.push_back(std::move(dir));

  if (moved_cache) {
    fs::remove_all(cache->dir, ec);
    if (ec)
      return util::fail(fmt::format("cannot remove Zelkorin's cache, {}: {}", util::os_to_string_lossy(cache->dir),
                                    util::error_text(ec)));
    outcome.removed.push_back(util::os_to_string_lossy(cache->dir));
  }
  if (home_exists) {
    fs::remove_all(home, ec);
    if (ec)
      return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(home), util::error_text(ec)));
    outcome.removed.push_back(util::os_to_string_lossy(home));
  }
  return outcome;
}

}  // namespace setup
