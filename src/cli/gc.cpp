// `zelko gc`: collects the cache now, or says what a collection would
// remove; `__zelko gc --background` is the detached collection that a
// command starts when one is due.

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "space/bounds.hpp"
#include "space/collect.hpp"
#include "space/downloads.hpp"
#include "space/schedule.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/size.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFormats[] = {"text", "json"};

struct GcOptions {
  std::string format;
  std::optional<std::uint64_t> to;
  bool dry_run = false;
  bool background = false;
};

util::Result<GcOptions> parse_gc_args(const Args& raw) {
  auto args = split_command_args(raw);
  GcOptions options;
  auto format = parse_format_option(args, kFormats);
  if (!format) return util::fail(format.error());
  options.format = *format;
  options.dry_run = take_flag(args, "--dry-run");
  options.background = take_flag(args, "--background");
  auto to = take_option_value(args, "--to");
  if (!to) return util::fail(to.error());
  if (*to) {
    options.to = util::parse_size(**to);
    if (!options.to)
      return util::fail(fmt::format("--to {} is not a size (examples: 20GiB, 500MB)", util::quote_text(**to)));
  }
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
  return options;
}

// Holds `gc.lock`: a background collection gives way to a running one, a
// foreground one waits for it. Nothing when the background form gave way.
util::Result<std::optional<util::LockFile>> take_gc_lock(const fs::path& cache_dir, bool background) {
  const fs::path lock_path = space::gc_lock_path(cache_dir);
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  auto tried = util::try_lock_exclusive(lock_path);
  if (!tried) return util::fail(util::error_text(tried.error()));
  if (auto* lock = std::get_if<util::LockFile>(&*tried)) return std::optional<util::LockFile>(std::move(*lock));
  if (background) return std::optional<util::LockFile>();
  auto waited = util::lock_exclusive(lock_path);
  if (!waited) return util::fail(util::error_text(waited.error()));
  return std::optional<util::LockFile>(std::move(*waited));
}

boost::json::object gc_json(const space::CollectionOutcome& outcome, const space::CacheBounds& bounds,
                            std::uint64_t free, bool dry_run) {
  boost::json::array removed;
  for (const auto& entry : outcome.removed) {
    boost::json::object one;
    one["kind"] = space::kind_name(entry.kind);
    one["path"] = util::os_to_string_lossy(entry.path);
    one["bytes"] = entry.bytes;
    one["why"] = space::fmt_removal_reason(entry.reason);
    removed.push_back(std::move(one));
  }
  boost::json::array left;
  for (const auto& entry : outcome.left) left.push_back(space::left_entry_json(entry));
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
  };
  boost::json::object doc;
  doc["dry_run"] = dry_run;
  doc["before_bytes"] = outcome.before_bytes;
  doc["after_bytes"] = outcome.after_bytes;
  doc["removed"] = std::move(removed);
  doc["unmet"] = outcome.unmet;
  doc["left"] = std::move(left);
  doc["max_bytes"] = bounds.max_bytes;
  doc["min_free"] = bounds.min_free;
  doc["free"] = free;
  doc["free_counted"] = outcome.free_counted;
  doc["kept_by_snapshots"] = outcome.kept_by_snapshots;
  doc["cargo_left"] = text_or_null(outcome.cargo_left);
  doc["failed"] = text_or_null(outcome.failed);
  return doc;
}

std::string gc_rows(const space::CollectionOutcome& outcome, bool dry_run) {
  const std::string_view verb = dry_run ? "would remove" : "removed";
  std::string rows;
  for (const auto& entry : outcome.removed)
    rows +=
        fmt::format("     {} {:<10} {}  {} ({})\n", verb, util::format_size(entry.bytes), space::kind_name(entry.kind),
                    util::os_to_string_lossy(entry.path), space::fmt_removal_reason(entry.reason));
  for (const auto& entry : outcome.left) {
    const std::string label = fmt::format("{:<{}}", "kept", verb.size());
    if (entry.path)
      rows += fmt::format("     {} {:<10} {}  {} ({})\n", label, util::format_size(entry.bytes),
                          space::kind_name(entry.kind), util::os_to_string_lossy(*entry.path), entry.why);
    else
      rows += fmt::format("     {} {:<10} {} x{} ({})\n", label, util::format_size(entry.bytes),
                          space::kind_name(entry.kind), entry.count, entry.why);
  }
  return rows;
}

std::string gc_summary(const space::CollectionOutcome& outcome, const space::CacheBounds& bounds, std::uint64_t free,
                       bool dry_run) {
  const std::uint64_t freed =
      outcome.before_bytes > outcome.after_bytes ? outcome.before_bytes - outcome.after_bytes : 0;
  std::string snapshots;
  if (outcome.kept_by_snapshots != 0)
    snapshots =
        fmt::format(" and {} removed that a snapshot still keeps", util::format_size(outcome.kept_by_snapshots));
  std::string short_of_goal;
  if (outcome.unmet) {
    std::uint64_t kept = 0;
    for (const auto& entry : outcome.left) kept += entry.count;
    short_of_goal = fmt::format(", short of its goal: {} kept, in use or within the working window", kept);
  }
  return fmt::format("{} {}: Zelkorin's cache {} -> {} (at most {}; keeps {} of the disk free, {} free now{}){}",
                     dry_run ? "Would free" : "Freed", util::format_size(freed),
                     util::format_size(outcome.before_bytes), util::format_size(outcome.after_bytes),
                     util::format_size(bounds.max_bytes), util::format_size(bounds.min_free), util::format_size(free),
                     snapshots, short_of_goal);
}

}  // namespace

HandlerResult gc_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto options = parse_gc_args(raw);
  if (!options) return util::fail(options.error());

  auto current = current_dir(frontend);
  if (!current) return tl::unexpected(current.error());
  const fs::path& cwd = *current;
  auto settings = config::load_effective_settings(cwd, layout.config_file());
  if (!settings) return util::fail(config_error(settings.error().message));
  const auto& cache = layout.cache();
  if (!cache) return util::fail(cache.error());
  const fs::path& cache_dir = *cache;

  auto lock = take_gc_lock(cache_dir, options->background);
  if (!lock) return util::fail(lock.error());
  if (!*lock) return 0;

  auto volume = space::free_space_near(cache_dir);
  if (!volume) return util::fail(volume.error());
  const space::CacheBounds bounds = space::cache_bounds(*settings, *volume);
  ui::Progress progress = ui::progress_new();
  auto downloads = space::cargo_for_download_gc(layout.home);
  auto outcome = space::collect(cache_dir, downloads, bounds, options->to, options->dry_run, std::nullopt);
  if (!outcome) return util::fail(outcome.error());

  if (options->background) {
    if (outcome->failed) return util::fail(*outcome->failed);
    return 0;
  }
  if (options->format == "json") {
    ui::write_locked(ui::StdStream::Out,
                     util::json_pretty(gc_json(*outcome, bounds, volume->free, options->dry_run)) + "\n");
  } else {
    ui::write_locked(ui::StdStream::Out, gc_rows(*outcome, options->dry_run));
    if (outcome->cargo_left) ui::print_status(StatusLevel::Note, *outcome->cargo_left);
    ui::progress_finish(progress, !outcome->failed, gc_summary(*outcome, bounds, volume->free, options->dry_run));
  }
  if (outcome->failed) return util::fail(*outcome->failed);
  return 0;
}

}  // namespace cli
