/*
 * Keeps the small files that sit beside each build directory inside the builds directory: a JSON
 * marker with its workspace root and use times, a lock file, empty `<name>.hold-<pid>` files
 * naming processes that run from it, and a JSON record under <cache>/collected that a collection
 * leaves. Callers mark use, take the shared lock and place holds; is_held, read_build_dir_marker
 * and take_collected_notice read them back. Each JSON file carries a format string, and a file
 * whose format does not match reads as absent.
 */
#include <algorithm>

#include <boost/json/object.hpp>

#include "builddir/builddir.hpp"
#include "proc.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/size.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace builddir {

namespace {

constexpr std::string_view kMarkerFormat = "zelko-build-dir-1";
constexpr std::string_view kCollectedFormat = "zelko-collected-1";
constexpr std::uint64_t kMinuteNs = 60'000'000'000ULL;

// The build directory's last component as valid UTF-8; every sibling file name and the collected
// record's name start with it.
std::string dir_name(const fs::path& build_dir) { return util::to_valid_utf8(build_dir.filename().native()); }

// A sibling, not a child: <builds>/app-1a2b with ".lock" gives <builds>/app-1a2b.lock.
fs::path beside(const fs::path& build_dir, std::string_view suffix) {
  return build_dir.parent_path() / (dir_name(build_dir) + std::string(suffix));
}

bool has_format(const boost::json::value& value, std::string_view format) {
  return value.is_object() && util::json_str_field(value, "format") == format;
}

}  // namespace

fs::path marker_path(const fs::path& build_dir) { return beside(build_dir, ".json"); }
fs::path lock_path(const fs::path& build_dir) { return beside(build_dir, ".lock"); }

void mark_build_dir_used(const util::Layout& layout, const fs::path& build_dir, const fs::path& workspace_root) {
  if (auto builds = builds_dir(layout)) touch_build_dir_marker(*builds, build_dir, workspace_root);
}

void touch_build_dir_marker(const fs::path& builds, const fs::path& build_dir, const fs::path& workspace_root) {
  std::uint64_t now = util::now_unix_ns();
  std::uint64_t created = now;
  if (auto marker = util::read_json_file(marker_path(build_dir)); marker && has_format(*marker, kMarkerFormat)) {
    auto last = util::json_u64_field(*marker, "last_used_ns");
    // Rewrites at most once a minute: with last_used_ns at 1000 s, a touch at 1030 s returns early
    // and one at 1061 s rewrites, carrying created_ns over from the old marker.
    if (last && now < *last + kMinuteNs) return;
    created = util::json_u64_field(*marker, "created_ns").value_or(now);
  }
  std::error_code ec;
  fs::create_directories(builds, ec);
  // Failing to create the builds directory or to write the marker is dropped silently.
  if (ec) return;
  boost::json::object object;
  object["format"] = kMarkerFormat;
  object["workspace_root"] = util::os_to_string_lossy(workspace_root);
  object["created_ns"] = created;
  object["last_used_ns"] = now;
  (void)util::write_json(marker_path(build_dir), object);
}

std::optional<BuildDirMarker> read_build_dir_marker(const fs::path& build_dir) {
  auto marker = util::read_json_file(marker_path(build_dir));
  if (!marker || !has_format(*marker, kMarkerFormat)) return std::nullopt;
  const auto* root = util::json_member(*marker, "workspace_root");
  auto created = util::json_u64_field(*marker, "created_ns");
  auto last = util::json_u64_field(*marker, "last_used_ns");
  // A marker lacking any of the three fields reads as absent.
  if (!root || !root->is_string() || !created || !last) return std::nullopt;
  return BuildDirMarker{fs::path(std::string(root->as_string())), *created, *last};
}

util::Result<util::LockFile> lock_build_dir(const fs::path& build_dir) {
  // Shared, so any number of commands can hold the same directory at once.
  auto lock = util::lock_shared(lock_path(build_dir));
  if (!lock)
    return util::fail(
        fmt::format("cannot hold the build directory {} against Zelkorin's cache collections: cannot lock {}: {}",
                    util::os_to_string_lossy(build_dir), util::os_to_string_lossy(lock_path(build_dir)),
                    util::error_text(lock.error())));
  return std::move(*lock);
}

std::optional<std::string> take_collected_notice(const fs::path& build_dir) {
  fs::path builds = build_dir.parent_path();
  // The record lives two levels up, in <cache>/collected when build_dir is <cache>/builds/<name>;
  // a path too short for that gives nothing.
  if (builds.empty() || !builds.has_parent_path() || build_dir.filename().empty()) return std::nullopt;
  fs::path record_path = builds.parent_path() / "collected" / (dir_name(build_dir) + ".json");
  auto record = util::read_json_file(record_path);
  if (!record) return std::nullopt;
  std::error_code ec;
  // The record is removed as soon as it is read, even when its format is wrong, so one record
  // yields at most one notice.
  fs::remove(record_path, ec);
  if (!has_format(*record, kCollectedFormat)) return std::nullopt;
  std::string age;
  if (auto removed = util::json_u64_field(*record, "removed_ns")) age = util::format_age(*removed, util::now_unix_ns());
  const auto* why = util::json_member(*record, "why");
  // Missing fields still give a notice: no removed_ns leaves the age empty, no why an empty
  // reason, no bytes a size of 0.
  std::string why_text = why && why->is_string() ? std::string(why->as_string()) : "";
  std::string size = util::format_size(util::json_u64_field(*record, "bytes").value_or(0));
  return fmt::format("Zelkorin's cache removed this workspace's build directory {} {} ({}; {})",
                     util::os_to_string_lossy(build_dir), age, why_text, size);
}

util::Result<void> write_collected_record(const fs::path& cache, const fs::path& build_dir,
                                          const fs::path& workspace_root, std::uint64_t bytes, std::string_view why,
                                          std::uint64_t removed_ns) {
  fs::path dir = cache / "collected";
  std::error_code ec;
  // Through a link the record would land in someone else's directory.
  if (fs::is_symlink(fs::symlink_status(dir, ec)))
    return util::fail(util::ErrorKind::Invalid,
                      fmt::format("{} is a link, not the cache's own directory", util::os_to_string_lossy(dir)));
  fs::create_directories(dir, ec);
  if (ec) return util::fail(util::ErrorKind::Io, util::error_text(ec));
  boost::json::object object;
  object["format"] = kCollectedFormat;
  object["dir"] = util::os_to_string_lossy(build_dir);
  object["workspace_root"] = util::os_to_string_lossy(workspace_root);
  object["removed_ns"] = removed_ns;
  object["bytes"] = bytes;
  object["why"] = why;
  // Named after the build directory, so take_collected_notice finds it from that directory's path
  // alone.
  if (auto written = util::write_json(dir / (dir_name(build_dir) + ".json"), object); !written)
    return util::fail(util::ErrorKind::Io, util::error_text(written.error()));
  return {};
}

std::optional<std::pair<fs::path, std::uint64_t>> read_collected_record(const fs::path& record) {
  auto value = util::read_json_file(record);
  if (!value || !has_format(*value, kCollectedFormat)) return std::nullopt;
  const auto* root = util::json_member(*value, "workspace_root");
  auto removed = util::json_u64_field(*value, "removed_ns");
  if (!root || !root->is_string() || !removed) return std::nullopt;
  return std::pair{fs::path(std::string(root->as_string())), *removed};
}

std::optional<std::pair<std::string, std::uint32_t>> parse_hold_name(std::string_view name) {
  constexpr std::string_view kHold = ".hold-";
  auto at = name.rfind(kHold);
  // A hold needs a name before ".hold-"; rfind takes the last one, so a name that itself contains
  // ".hold-" still parses.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  auto digits = name.substr(at + kHold.size());
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit rejects values beyond 32 bits before the 64-bit sum can overflow:
    // "app.hold-4242" gives ("app", 4242), while "app.hold-4294967296" gives nothing.
    if (pid > 0xFFFFFFFFULL) return std::nullopt;
  }
  return std::pair{std::string(name.substr(0, at)), static_cast<std::uint32_t>(pid)};
}

util::Result<void> hold_for_process(const fs::path& build_dir, std::uint32_t pid) {
  fs::path builds = build_dir.parent_path();
  std::string shown = util::os_to_string_lossy(build_dir);
  if (builds.empty() || build_dir.filename().empty())
    return util::fail(fmt::format("{} is not a build directory", shown));
  auto failed = [&](const std::error_code& ec) {
    return util::fail(fmt::format("cannot record a hold on {}: {}", shown, util::error_text(ec)));
  };
  std::error_code ec;
  fs::create_directories(builds, ec);
  if (ec) return failed(ec);
  // Sweeps holds of dead processes for every build directory in builds, not only this one; an
  // iteration error just ends the sweep.
  for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
    auto hold = parse_hold_name(util::to_valid_utf8(it->path().filename().native()));
    if (hold && !proc::is_process_alive(hold->second)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  // The hold is written while this directory's shared lock is held, after the sweep.
  auto lock = util::lock_shared(lock_path(build_dir));
  if (!lock) return failed(lock.error());
  // The file stays empty; its name alone carries the directory and the process.
  if (auto written = util::write_bytes(beside(build_dir, fmt::format(".hold-{}", pid)), ""); !written)
    return failed(written.error());
  return {};
}

bool is_held(const fs::path& build_dir) {
  fs::path builds = build_dir.parent_path();
  if (builds.empty() || build_dir.filename().empty()) return false;
  std::string name = dir_name(build_dir);
  std::error_code ec;
  for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
    auto hold = parse_hold_name(util::to_valid_utf8(it->path().filename().native()));
    // Only holds for this directory's name count, and pid 0 is never taken as a live holder.
    if (hold && hold->first == name && hold->second != 0 && proc::is_process_alive(hold->second)) return true;
  }
  return false;
}

}  // namespace builddir
