/*
 * Asks the newest installed toolchain's Cargo to collect its own registry and git downloads, in
 * passes of ever shorter age limits, until the goal's bounds need no more room. collect_downloads
 * takes the runs register's lock and stops if read_cargo_clean_record reports a problem or any
 * Cargo run is still alive. It then durably writes `.cleaning` and hands over to
 * collect_cargo_downloads, which picks each pass with next_download_pass and runs it with
 * run_pass. Each child inherits the lock. The bytes freed are measured as the shrinkage of
 * downloads_bytes, or read from Cargo's summary in a dry run. `.cleaning` is removed only when no
 * pass failed.
 */
#include "space/downloads.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/object.hpp>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "program_command.hpp"
#include "space/bounds.hpp"
#include "space/cargo_runs.hpp"
#include "space/entry.hpp"
#include "toolchain/installed.hpp"
#include "toolchain/upkeep.hpp"
#include "util/atomic_file.hpp"
#include "util/lock.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/size.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace space {

namespace fs = std::filesystem;

namespace {

// The path's own modification time. A path that cannot be stat'ed counts as 0, so it becomes the
// oldest time and makes every pass old enough.
std::uint64_t link_mtime_ns(const fs::path& path) {
  auto stat = platform::stat_path(path, false);
  return stat ? stat->mtime_ns : 0;
}

std::string not_collected(std::string_view why) { return fmt::format("Cargo's downloads were not collected: {}", why); }

// Joins several failures into one text with "; ", keeping the earlier ones first.
void add_failure(std::optional<std::string>& failed, std::string_view text) {
  failed = failed ? fmt::format("{}; {}", *failed, text) : std::string(text);
}

// What Cargo's passes gave back.
struct PassesOutcome {
  // The summary line of the last pass that succeeded.
  std::string summary;
  // What the passes freed so far. This is fed back into next_download_pass to decide whether
  // another pass is needed.
  std::uint64_t freed = 0;
  std::optional<std::string> error;
};

// A pass that succeeded without a summary line comes back with no error, an empty summary and 0
// bytes.
struct PassRun {
  std::optional<std::string> error;
  std::string summary;
  std::uint64_t bytes = 0;
};

// One pass of Cargo, holding its own handle of the register's lock so that no
// Cargo run registers while it collects, even if this process dies.
PassRun run_pass(const DownloadsCargo& cargo, const util::LockFile& lock, std::size_t pass, bool dry_run,
                 const util::Environment& env) {
  // Used only in error texts, so a lossy conversion is enough.
  const std::string program = util::os_to_string_lossy(cargo.cargo);
  platform::Command command = engine::toolchain_program_command(cargo.cargo, env);
  command.args = download_pass_args(pass, dry_run);
  // RUSTC_BOOTSTRAP lets a stable Cargo accept the -Z flag. Colour is turned off so the piped
  // standard error can be matched by plain text.
  command.set_env("CARGO_HOME", util::os_to_string_lossy(cargo.cargo_home));
  command.set_env("RUSTC_BOOTSTRAP", "1");
  command.set_env("CARGO_TERM_COLOR", "never");
  command.cwd = cargo.cargo_home;
  command.in.kind = platform::Stdio::Null;
  command.out.kind = platform::Stdio::Pipe;
  command.err.kind = platform::Stdio::Pipe;

  auto child = util::pass_lock_to_child(std::move(command), lock);
  if (!child) return {fmt::format("cannot run {}: {}", program, child.error()), {}, 0};
  auto output = platform::wait_with_output(*child);
  if (!output) return {fmt::format("cannot run {}: {}", program, util::error_text(output.error())), {}, 0};
  std::string err = util::to_valid_utf8(output->err);
  // Only a failure's text is returned; the bytes are left at 0 even if Cargo removed some before
  // failing.
  if (!output->status.success()) return {cargo_failure_text(err), {}, 0};
  auto summary = cargo_summary_line(err);
  if (!summary) return {};
  std::uint64_t bytes = cargo_summary_bytes(*summary);
  return {std::nullopt, std::move(*summary), bytes};
}

PassesOutcome collect_cargo_downloads(const DownloadsCargo& cargo, const util::LockFile& lock,
                                      const DownloadsGoal& goal, bool same_volume, bool dry_run,
                                      const util::Environment& env) {
  PassesOutcome outcome;
  auto oldest = oldest_download_ns(cargo.cargo_home);
  if (!oldest) return outcome;
  // The first pass is sought from index 0 with nothing freed. Each later search starts after the
  // pass just run and uses the freed total as it stands now.
  for (auto pass = next_download_pass(0, *oldest, goal, 0, same_volume); pass;
       pass = next_download_pass(*pass + 1, *oldest, goal, outcome.freed, same_volume)) {
    PassRun run = run_pass(cargo, lock, *pass, dry_run, env);
    // In a dry run nothing goes, so each pass tells all its own limit would
    // remove; otherwise what Cargo freed is what the downloads shrank by,
    // also after a pass that failed part way.
    if (dry_run) {
      // Overwritten, not added up: a dry-run pass with a shorter limit already counts everything
      // the longer limits would have removed.
      if (!run.error) outcome.freed = run.bytes;
    } else {
      // Saturates at 0 if the downloads grew during the pass, for example while Cargo fetched
      // files for another use.
      outcome.freed = util::saturating_sub(goal.downloads_before, downloads_bytes(cargo.cargo_home));
    }
    // The freed total above is kept even for the failed pass. Later passes are not tried, and the
    // summary stays that of the last good pass.
    if (run.error) {
      outcome.error = std::move(run.error);
      break;
    }
    outcome.summary = std::move(run.summary);
  }
  return outcome;
}

}  // namespace

// Adds the two directories with saturation, so the sum never wraps past the largest 64-bit value.
std::uint64_t downloads_bytes(const fs::path& cargo_home) {
  return util::saturating_add(measure_cargo_dir(cargo_home, "registry"), measure_cargo_dir(cargo_home, "git"));
}

std::optional<DownloadsCargo> cargo_for_download_gc(const fs::path& home) {
  auto newest = toolchain::newest_installed_toolchain(toolchain::installed_toolchains(home));
  if (!newest) return std::nullopt;
  // No toolchain installed means nothing can collect the downloads, so the caller gets nothing.
  return DownloadsCargo{home / "cargo", toolchain::tool_path(newest->dir, "cargo"), cargo_runs_dir(home)};
}

std::uint64_t measure_cargo_dir(const fs::path& cargo_home, std::string_view name) {
  std::uint64_t bytes = 0;
  // A link in the Cargo home's place is not entered.
  auto dir = own_dir(cargo_home, name);
  if (!dir) return 0;
  (void)platform::walk_tree(*dir, [&](std::string_view, const util::IoResult<platform::FileStat>& stat) {
    if (!stat) return false;
    // Only regular files add bytes; links and other kinds add none.
    if (stat->regular) bytes = util::saturating_add(bytes, stat->size);
    return stat->directory;
  });
  return bytes;
}

std::optional<std::uint64_t> oldest_download_ns(const fs::path& cargo_home) {
  std::optional<std::uint64_t> oldest;
  auto see = [&](const fs::path& path) {
    std::uint64_t time = link_mtime_ns(path);
    // The first time seen starts the minimum. With no entries at all the result stays empty, and
    // collect_cargo_downloads then runs no pass.
    oldest = oldest ? std::min(*oldest, time) : time;
  };
  // These three parents hold one directory per registry or repository, with the downloads one
  // level below. `git/db` holds the downloads directly.
  for (const char* parent : {"registry/cache", "registry/src", "git/checkouts"})
    for (const auto& group : list_own_dir_sorted(cargo_home, parent))
      for (const auto& entry : list_subdir_sorted(group)) see(entry);
  for (const auto& entry : list_own_dir_sorted(cargo_home, "git/db")) see(entry);
  return oldest;
}

bool downloads_room_needed(const DownloadsGoal& goal, std::uint64_t freed, bool same_volume) {
  // Free space counts only on the cache's volume. For example, target_free 10 GiB, free_counted 8
  // GiB and freed 1 GiB leave 1 GiB short, so room is still needed.
  std::uint64_t free_short =
      same_volume ? util::saturating_sub(goal.target_free, util::saturating_add(goal.free_counted, freed)) : 0;
  // For example, a total of 50 GiB with 5 GiB freed against a target_total of 40 GiB leaves 5 GiB
  // in excess.
  std::uint64_t total_excess = util::saturating_sub(util::saturating_sub(goal.total, freed), goal.target_total);
  return free_short > 0 || total_excess > 0;
}

std::optional<std::size_t> next_download_pass(std::size_t first, std::uint64_t oldest_ns, const DownloadsGoal& goal,
                                              std::uint64_t freed, bool same_volume) {
  auto old_enough = [&](std::size_t pass) {
    // A pass can remove something only if the oldest download is older than its limit. With the
    // oldest at 10 days, passes 0 and 1 (30 days) are skipped and pass 2 (7 days) is chosen.
    return util::saturating_add(oldest_ns, kDownloadPasses[pass].age_ns) < goal.now_ns;
  };
  for (std::size_t pass = first; pass < kDownloadPasses.size(); ++pass) {
    // Pass 0 is tried without asking about room. Every later pass first checks that the bounds
    // still need room, and ends the search once they do not.
    if (pass > 0 && !downloads_room_needed(goal, freed, same_volume)) return std::nullopt;
    if (old_enough(pass)) return pass;
  }
  return std::nullopt;
}

std::vector<std::string> download_pass_args(std::size_t pass, bool dry_run) {
  // For pass 2 in a dry run this gives -Zgc clean gc --dry-run --max-download-age=7 days. Pass 0
  // leaves out the age flag so that Cargo's default applies.
  std::vector<std::string> args{"-Zgc", "clean", "gc"};
  if (dry_run) args.emplace_back("--dry-run");
  if (pass > 0) args.push_back(fmt::format("--max-download-age={}", kDownloadPasses[pass].age_text));
  return args;
}

std::optional<std::string> cargo_summary_line(std::string_view err) {
  for (auto line : util::split_lines(err)) {
    line = util::trim(line);
    // The first line beginning with either word is taken, so later matching lines are ignored.
    if (line.starts_with("Removed ") || line.starts_with("Summary ")) return std::string(line);
  }
  return std::nullopt;
}

std::uint64_t cargo_summary_bytes(std::string_view summary) {
  // The last ", " is used. A line ending in ", 3.4MiB total" hands "3.4MiB" to parse_size. Any
  // other shape, or a size parse_size rejects, gives 0.
  auto comma = summary.rfind(", ");
  if (comma == std::string_view::npos) return 0;
  std::string_view tail = summary.substr(comma + 2);
  if (!tail.ends_with(" total")) return 0;
  return util::parse_size(tail.substr(0, tail.size() - 6)).value_or(0);
}

std::string cargo_failure_text(std::string_view err) {
  // The first line containing "error" is used; failing that, the whole trimmed standard error.
  for (auto line : util::split_lines(err))
    if (line.find("error") != std::string_view::npos)
      return fmt::format("Cargo could not collect its downloads: {}", line);
  return fmt::format("Cargo could not collect its downloads: {}", util::trim(err));
}

DownloadsStep collect_downloads(const fs::path& cache_dir, const DownloadsCargo& cargo, const DownloadsGoal& goal,
                                bool dry_run) {
  return collect_downloads(cache_dir, cargo, goal, dry_run, util::process_environment());
}

DownloadsStep collect_downloads(const fs::path& cache_dir, const DownloadsCargo& cargo, const DownloadsGoal& goal,
                                bool dry_run, const util::Environment& env) {
  DownloadsStep step;
  const fs::path lock_path = cargo.runs_dir / ".lock";
  const fs::path record = cargo.runs_dir / ".cleaning";
  // This lock is held for the whole step and passed to each Cargo child, so no Cargo run can
  // register while the clean goes on.
  auto lock = util::lock_exclusive(lock_path);
  if (!lock) {
    step.failed = not_collected(fmt::format("cannot take the lock {}: {}", util::os_to_string_lossy(lock_path),
                                            util::error_text(lock.error())));
    return step;
  }
  // A dry run changes nothing: it neither repairs an interrupted clean nor
  // deletes the files of ended runs.
  if (!dry_run)
    if (auto problem = read_cargo_clean_record(record)) {
      step.failed = not_collected(*problem);
      return step;
    }
  // Only a real run prunes the register of ended runs; a dry run just lists the live ones.
  auto alive = dry_run ? live_cargo_runs(cargo.runs_dir) : prune_cargo_runs(cargo.runs_dir);
  if (!alive.empty()) {
    step.cargo_left = fmt::format("Cargo's downloads were left: {} Zelkorin command{} running Cargo (process {})",
                                  alive.size(), alive.size() == 1 ? " was" : "s were", fmt::join(alive, ", "));
    return step;
  }
  if (!dry_run) {
    // Written durably: after a crash of the machine the repair must still
    // know that Cargo's clean was under way.
    boost::json::object marker;
    marker["format"] = 1;
    marker["began_ns"] = util::now_unix_ns();
    marker["cargo_home"] = util::os_to_string_lossy(cargo.cargo_home);
    if (auto written = util::write_json_durable(record, marker); !written) {
      step.failed = not_collected(fmt::format("cannot mark in {} that Cargo's clean runs: {}",
                                              util::os_to_string_lossy(record), util::error_text(written.error())));
      return step;
    }
  }
  // Decides whether free space counts at all in the room checks of every pass.
  step.same_volume = same_volume(cache_dir, cargo.cargo_home);
  PassesOutcome passes = collect_cargo_downloads(cargo, *lock, goal, step.same_volume, dry_run, env);
  step.summary = std::move(passes.summary);
  step.freed = passes.freed;
  step.failed = std::move(passes.error);
  // A dry run wrote no record, so it has none to remove or check.
  if (dry_run) return step;
  if (!step.failed) {
    std::error_code ec;
    fs::remove(record, ec);
    // A record that is already gone counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory)
      add_failure(step.failed,
                  fmt::format("cannot remove {}: {}", util::os_to_string_lossy(record), util::error_text(ec)));
  } else if (auto problem = read_cargo_clean_record(record)) {
    add_failure(step.failed, *problem);
  }
  return step;
}

}  // namespace space
