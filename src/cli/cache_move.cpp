// `zelko cache move DIR`: moves the whole cache and says how.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "active_sessions.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "relocate/relocate.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/size.hpp"

namespace cli {
namespace {

// Builds the JSON report of a finished move. The `files` and `bytes` fields are filled only when
// the outcome is a copy. For AlreadyThere, Nothing and Renamed they are null rather than 0, so a
// reader can tell "not counted" apart from "empty". Both paths go through the lossy conversion, so
// the object always holds text.
boost::json::value outcome_json(const relocate::MoveOutcome& outcome) {
  const bool copied = outcome.kind == relocate::MoveKind::Copied;
  boost::json::object object;
  object["from"] = util::os_to_string_lossy(outcome.from);
  object["to"] = util::os_to_string_lossy(outcome.to);
  object["how"] = relocate::move_kind_word(outcome.kind);
  object["files"] = copied ? boost::json::value(outcome.files) : boost::json::value(nullptr);
  object["bytes"] = copied ? boost::json::value(outcome.bytes) : boost::json::value(nullptr);
  return object;
}

// AlreadyThere and Nothing end with an ok line, and Renamed and Copied finish the progress as a
// success. Only a copy reports its size and file count, e.g. bytes 2048 and files 3 give "…:
// <format_size(2048)> in 3 files".
void print_outcome_line(ui::Progress& progress, const relocate::MoveOutcome& outcome) {
  const std::string from = util::os_to_string_lossy(outcome.from);
  const std::string to = util::os_to_string_lossy(outcome.to);
  switch (outcome.kind) {
    case relocate::MoveKind::AlreadyThere:
      ui::progress_ok_line(progress, fmt::format("Zelkorin's cache is already at {}", to));
      break;
    case relocate::MoveKind::Nothing:
      ui::progress_ok_line(progress,
                           fmt::format("Zelkorin's cache is now {} (there was none at {} to move)", to, from));
      break;
    case relocate::MoveKind::Renamed:
      ui::progress_finish(progress, true, fmt::format("Moved Zelkorin's cache from {} to {}", from, to));
      break;
    case relocate::MoveKind::Copied:
      ui::progress_finish(progress, true,
                          fmt::format("Moved Zelkorin's cache from {} to {}: {} in {} files", from, to,
                                      util::format_size(outcome.bytes), outcome.files));
      break;
  }
}

}  // namespace

// Never asks the layout for the cache: the mover holds no shared hold of
// its own, and the cache's place is what it changes.
HandlerResult cache_move(const Frontend& frontend, const std::string& dir, std::string_view format) {
  const util::Layout& layout = frontend.layout;
  // The failure already carries the prefix and the system's text, so it is passed on unchanged
  // rather than rewrapped with util::fail.
  auto current = current_dir(frontend, "cannot determine the current directory: ");
  if (!current) return tl::unexpected(current.error());
  const std::filesystem::path& cwd = *current;
  // The typed DIR is resolved against the current directory read at startup, so a relative DIR
  // names a place under it.
  auto target = relocate::resolve_move_target(dir, cwd);
  if (!target) return util::fail(target.error());

  ui::Progress progress = ui::progress_new();
  const std::string shown_target = util::os_to_string_lossy(*target);
  ui::progress_update(progress, fmt::format("Moving Zelkorin's cache to {}", shown_target), true);
  // These callbacks capture `progress`, `shown_target` and `layout` by reference, so they are only
  // usable while move_cache below runs inside this call.
  relocate::MoveProgress reporter;
  reporter.note = [&](std::string_view text) { ui::progress_note_line(progress, text); };
  reporter.copied = [&](std::uint64_t bytes, std::uint64_t total) {
    ui::progress_update(progress,
                        fmt::format("Copying Zelkorin's cache to {}: {} of {}", shown_target, util::format_size(bytes),
                                    util::format_size(total)),
                        false);
  };
  // The mover asks for live sessions through this callback, looked up in the layout, instead of
  // the handler checking once before the move.
  reporter.live_sessions = [&] { return session::live_sessions(layout); };

  auto outcome = relocate::move_cache(layout.home, *target, reporter);
  // The progress line is cleared before the error is returned, so the FAIL line is not printed
  // over a half-drawn status.
  if (!outcome) {
    ui::progress_clear(progress);
    return util::fail(outcome.error());
  }
  // JSON output clears the progress and writes only the object, with no human-readable line, so
  // standard output can be parsed as it is.
  if (format == "json") {
    ui::progress_clear(progress);
    std::fputs((util::json_pretty(outcome_json(*outcome)) + "\n").c_str(), stdout);
    return 0;
  }
  print_outcome_line(progress, *outcome);
  return 0;
}

}  // namespace cli
