/*
 * Turns the line stream of a Cargo run into terminal output. JSON messages from stdout and status
 * lines from stderr are parsed, tallied into a RendererState, and then passed through, rewritten,
 * dropped, or folded into one status line that is redrawn at the bottom of the terminal.
 * render_cargo_output takes events from a channel and hands each one to render_event, which
 * dispatches by variant and then redraws the status. When the Finished event arrives,
 * render_closing erases the status and writes a closing summary. Every line is also kept with its
 * stream, up to a limit, and the kept lines are returned in the RendererResult. Other output goes
 * through write_line_above_status, which first erases a drawn status line.
 */
#include "ui/renderer.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "cargo_lines.hpp"
#include "space/bounds.hpp"
#include "space/schedule.hpp"
#include "space/usage.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/size.hpp"
#include "util/strings.hpp"

namespace ui {
namespace {

using cargo_lines::CargoLine;
using Clock = std::chrono::steady_clock;

// A single cap shared by kept lines and stored messages. Past it, new entries are dropped and
// `cut` is set, which bounds memory on very long runs.
constexpr std::size_t kKeepLimit = 200'000;
// Minimum gap between status redraws. Events that arrive faster than this still update the state,
// but they do not repaint.
constexpr auto kRedrawInterval = std::chrono::milliseconds(80);
// Carriage return followed by the ANSI "erase entire line" sequence, so the next write starts at
// column zero of the now blank status row.
constexpr std::string_view kEraseLine = "\r\x1b[2K";

// A writer supplied in the params takes precedence. Otherwise the text goes to stderr through the
// locked writer.
void emit(const RendererState& state, std::string_view text) {
  if (state.params.write)
    state.params.write(text);
  else
    write_locked(StdStream::Err, text);
}

// The labelled line goes through write_line_above_status, so any drawn status is erased before it.
void write_status(RendererState& state, StatusLevel level, std::string_view text) {
  write_line_above_status(state, format_status_label(level, text, state.params.colour));
}

// Trims first, then cuts at the first blank or tab, so "  1.2s total" gives "1.2s" and empty input
// gives empty.
std::string_view first_word(std::string_view text) {
  text = util::trim(text);
  return text.substr(0, text.find_first_of(" \t"));
}

std::string_view without_leading_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// A null or non-string value gives an empty view. The view points into the JSON value, so it lives
// only as long as that value does.
std::string_view string_member(const boost::json::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Linear scan that keeps first-seen order and ignores duplicates.
void add_once(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// "demo", or "demo (bin)" for a target whose first kind is not a library.
std::string crate_label(const boost::json::value& message) {
  // The name falls back to "?". Only the first entry of target.kind is examined, and a non-string
  // first entry adds no suffix.
  const auto* name = util::json_path(message, "target.name");
  std::string label = name && name->is_string() ? std::string(name->get_string()) : "?";
  const auto* kinds = util::json_path(message, "target.kind");
  if (kinds && kinds->is_array() && !kinds->get_array().empty()) {
    std::string_view kind = string_member(&kinds->get_array().front());
    if (kinds->get_array().front().is_string() && kind != "lib" && kind != "rlib") {
      label += " (";
      label += kind;
      label += ')';
    }
  }
  return label;
}

void count_lint(RendererState& state, std::string_view lint) {
  auto found = state.lint_counts.find(lint);
  // A lint seen for the first time starts at zero, so after the increment its count is 1.
  if (found == state.lint_counts.end()) found = state.lint_counts.emplace(std::string(lint), 0).first;
  ++found->second;
}

std::string span_number(const boost::json::value* value) {
  // Serializes the value as-is, so a number prints as its digits. An absent value prints "null",
  // which keeps the file:line:col shape fixed.
  return value ? boost::json::serialize(*value) : std::string("null");
}

// The compiler's closing counts ("3 warnings emitted", "aborting due to ...").
bool is_compiler_summary(const boost::json::object& diagnostic) {
  const auto* code = diagnostic.if_contains("code");
  // Any diagnostic that carries a code is a real one, even if its text happens to match a summary
  // phrase.
  if (code && !code->is_null()) return false;
  std::string_view text = string_member(diagnostic.if_contains("message"));
  return text.ends_with("warnings emitted") || text.ends_with("warning emitted") || text.starts_with("aborting due to");
}

// Warnings are counted by lint code (code-less ones under "other") and by crate, and they are not
// printed here. Errors are counted and attributed to a crate, the first one's location is
// recorded, and the rendered text is printed.
void handle_diagnostic(RendererState& state, const boost::json::value& message) {
  const auto* diagnostic_value = util::json_path(message, "message");
  if (!diagnostic_value || !diagnostic_value->is_object()) return;
  const auto& diagnostic = diagnostic_value->get_object();
  // Compiler summaries are neither counted nor printed. The closing summary reports these totals
  // instead.
  if (is_compiler_summary(diagnostic)) return;
  std::string_view level = string_member(diagnostic.if_contains("level"));
  if (level == "warning") {
    ++state.warnings;
    const auto* lint = util::json_path(*diagnostic_value, "code.code");
    count_lint(state, lint && lint->is_string() ? std::string_view(lint->get_string()) : std::string_view("other"));
    add_once(state.warning_crates, crate_label(message));
  } else if (level == "error" || level == "error: internal compiler error") {
    ++state.errors;
    std::string label = crate_label(message);
    add_once(state.error_crates, label);
    const auto* spans = diagnostic.if_contains("spans");
    // Only the first error's location is recorded. Once first_error_at is set, later errors leave
    // it unchanged.
    if (!state.first_error_at && spans && spans->is_array() && !spans->get_array().empty()) {
      const auto& list = spans->get_array();
      // Starts from the first span and switches to the first one marked primary, if any is.
      const boost::json::value* primary = &list.front();
      for (const auto& span : list) {
        const auto* is_primary = span.is_object() ? span.get_object().if_contains("is_primary") : nullptr;
        if (is_primary && is_primary->is_bool() && is_primary->get_bool()) {
          primary = &span;
          break;
        }
      }
      // A span that is not an object yields an empty file name and "null" numbers, giving
      // ":null:null".
      const auto* span = primary->if_object();
      state.first_error_at =
          fmt::format("{}:{}:{}", span ? string_member(span->if_contains("file_name")) : std::string_view(),
                      span_number(span ? span->if_contains("line_start") : nullptr),
                      span_number(span ? span->if_contains("column_start") : nullptr));
    }
    std::string text;
    // The header is printed only when the crate differs from the previous error's crate, so
    // consecutive errors share one "--- name" line. Only errors set last_header, so warnings in
    // between do not reset it.
    if (label != state.last_header) {
      std::string header = "--- " + label;
      text = state.params.colour ? colourize("1;31", header) : header;
      text += '\n';
      state.last_header = label;
    }
    text += string_member(diagnostic.if_contains("rendered"));
    write_line_above_status(state, text);
  }
}

std::string underscored(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Counts each finished unit as fresh or compiled, then drops it from the in-progress list shown in
// the status line.
void handle_artifact(RendererState& state, const boost::json::value& message) {
  const auto* fresh = util::json_path(message, "fresh");
  if (fresh && fresh->is_bool() && fresh->get_bool())
    ++state.fresh;
  else
    ++state.compiled;
  std::string target = underscored(string_member(util::json_path(message, "target.name")));
  // Both sides are compared with '-' replaced by '_', so "my-crate" and "my_crate" match. Every
  // matching entry is removed.
  std::erase_if(state.in_progress, [&](const std::string& name) { return underscored(name) == target; });
}

void handle_stdout(RendererState& state, std::string_view line) {
  // The parser is thread_local, so the renderer thread reuses one instance across lines. A line
  // that does not parse as JSON is printed unchanged.
  thread_local util::JsonLineParser parser;
  const boost::json::value* message = parser.parse(line);
  if (!message) {
    write_line_above_status(state, line);
    return;
  }
  std::string_view reason = string_member(util::json_path(*message, "reason"));
  if (reason == "compiler-message")
    handle_diagnostic(state, *message);
  else if (reason == "compiler-artifact")
    handle_artifact(state, *message);
  // A message is stored only for lines carrying the message prefix and only when reduction yields
  // something. Stored messages count against the same limit as kept lines.
  if (session::has_message_prefix(line)) {
    if (auto reduced = session::reduce_cargo_message(*message)) {
      if (state.messages.size() < kKeepLimit)
        state.messages.push_back(std::move(*reduced));
      else
        state.cut = true;
    }
  }
}

// "4.5MiB" becomes "4.5 MiB"; any other text is unchanged.
std::string space_size(std::string_view text) {
  // "B" is tried last because every other unit also ends in "B". If "B" came first, "4.5MiB" would
  // leave "4.5Mi", fail the digit check and come back unchanged. Only digits and dots are checked,
  // so "1.2.3B" is still spaced.
  for (std::string_view unit : {"KiB", "MiB", "GiB", "TiB", "B"}) {
    if (!text.ends_with(unit)) continue;
    std::string_view number = text.substr(0, text.size() - unit.size());
    if (number.empty()) return std::string(text);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      return std::string(text);
    return fmt::format("{} {}", number, unit);
  }
  return std::string(text);
}

// Handles a rest like "12 crates (3.4MiB) in 1.2s", which becomes "12 crates, 3.4 MiB [1.2s]". The
// download state is cleared because the download has ended. A rest that is not digits followed by
// " crates" or " crate " gives nullopt and leaves the state untouched.
std::optional<std::string> rewrite_downloaded(RendererState& state, std::string_view rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view after = rest.substr(digits);
  if (!after.starts_with(" crates") && !after.starts_with(" crate ")) return std::nullopt;
  state.download.reset();
  std::string_view count = rest.substr(0, digits);
  // Only the exact count "1" takes the singular.
  std::string text = fmt::format("{} {}", count, count == "1" ? "crate" : "crates");
  if (std::size_t open = rest.find('('); open != std::string_view::npos) {
    if (std::size_t close = rest.find(')', open); close != std::string_view::npos)
      text += ", " + space_size(rest.substr(open + 1, close - open - 1));
  }
  if (std::size_t in = rest.find(" in "); in != std::string_view::npos)
    text += fmt::format(" [{}]", first_word(rest.substr(in + 4)));
  return text;
}

// Feeds the status line's state; gives the rewritten text of a "Downloaded" line.
std::optional<std::string> update_status_state(RendererState& state, const CargoLine& line) {
  const bool status = line.kind == CargoLine::Kind::Status;
  // Any line other than a Blocking status clears the waiting state. The lock message therefore
  // stays up only while Cargo keeps reporting Blocking.
  if (!(status && line.word == "Blocking")) state.waiting.reset();
  if (status) {
    if (line.word == "Blocking") {
      constexpr std::string_view kPhrase = "waiting for file lock on ";
      std::size_t at = line.rest.find(kPhrase);
      RendererState::Waiting waiting;
      // If the phrase is absent, the lock name stays default-constructed.
      if (at != std::string_view::npos) waiting.lock = std::string(line.rest.substr(at + kPhrase.size()));
      // Without a cache directory, the holder is always reported as another Cargo.
      waiting.by_collection = state.params.cache_dir && space::collection_running(*state.params.cache_dir);
      state.waiting = std::move(waiting);
    } else if (line.word == "Updating" && line.rest.ends_with(" index")) {
      state.updating = std::string(line.rest);
      state.fetch_count.reset();
    } else if (line.word == "Generated") {
      state.docs.emplace_back(line.rest);
    } else if (line.word == "Downloaded") {
      // Downloaded is the only status that returns text. Every other status yields nullopt.
      return rewrite_downloaded(state, line.rest);
    }
    return std::nullopt;
  }
  if (line.word == "Fetch") {
    // A Fetch count records how many packages have been looked up. A Fetch activity line without a
    // count clears it.
    if (line.kind == CargoLine::Kind::Count)
      state.fetch_count = line.done;
    else if (line.kind == CargoLine::Kind::Activity)
      state.fetch_count.reset();
  } else if (line.word == "Building" && line.kind == CargoLine::Kind::Count) {
    // A build count means the build has started, so any index update or fetch display ends here.
    state.building = std::make_pair(line.done, line.total);
    state.updating.reset();
    state.fetch_count.reset();
  } else if (line.word == "Downloading" && line.kind == CargoLine::Kind::Activity) {
    // Starting from the existing value keeps the total across lines, and the total is the largest
    // count seen. For example, counts of 40 and then 25 give total 40 and remaining 25, which
    // shows as 15/40.
    auto& download = state.download.emplace(state.download.value_or(RendererState::Download{}));
    download.remaining = line.count;
    if (line.count && (!download.total || *line.count > *download.total)) download.total = line.count;
    download.bytes = std::string(line.text);
    state.updating.reset();
    state.fetch_count.reset();
  }
  return std::nullopt;
}

// Build variant: each stderr line feeds the status state first. Progress and housekeeping lines
// are then dropped, and anything left is printed with its original colours.
void handle_stderr_build(RendererState& state, std::string_view line) {
  std::string stripped = strip_ansi(line);
  // Checked on every line and sticky once set. close_build uses it to add a note about free space.
  if (stripped.find("No space left on device") != std::string::npos) state.disk_full = true;
  CargoLine parsed = cargo_lines::parse_status_line(stripped);
  // A rewritten Downloaded line is printed at once with Cargo's indentation, and nothing else
  // happens for that line.
  if (auto downloaded = update_status_state(state, parsed)) {
    write_line_above_status(state, "     Downloaded " + *downloaded);
    return;
  }
  // Progress lines only feed the status line and are never printed.
  if (parsed.kind == CargoLine::Kind::Count || parsed.kind == CargoLine::Kind::Activity) return;
  if (parsed.kind == CargoLine::Kind::Status) {
    if (parsed.word == "Locking") {
      // "Locking 0 ..." lines are suppressed. Other Locking lines are printed dimmed as "Locked".
      if (!parsed.rest.starts_with("0 "))
        write_line_above_status(state, dim_text(fmt::format("     Locked {}", parsed.rest), state.params.colour));
      return;
    }
    // These statuses either fed the status state or are noise in a build, so they are dropped.
    for (std::string_view quiet :
         {"Adding", "Updating", "Removing", "Unchanged", "Generated", "Downloaded", "Downgrading", "Downloading"}) {
      if (parsed.word == quiet) return;
    }
  }
  // Cargo colours its words when colour is on, so words are read from the
  // stripped line; the line itself goes out as Cargo wrote it.
  std::string_view t = without_leading_space(stripped);
  std::string_view word = t.substr(0, t.find_first_of(" \t"));
  // These words are already conveyed by the status line.
  if (word == "Fresh" || word == "Finished" || word == "Building" || word == "Blocking") return;
  if ((word == "Running" || word == "Executable") && state.params.hide_run_lines) return;
  // A unit that starts compiling joins the in-progress list, and handle_artifact removes it when
  // its artifact arrives.
  if (word == "Checking" || word == "Compiling" || word == "Documenting") {
    std::string_view crate = first_word(t.substr(word.size()));
    state.in_progress.emplace_back(crate);
    return;
  }
  // Cargo's per-crate warning count and its "could not compile" lines are dropped because
  // close_build prints its own totals.
  if (t.starts_with("warning: `") && t.find(" generated ") != std::string_view::npos) return;
  if (t.size() > 25 && t.starts_with("error: could not compile `")) return;
  // Blank lines are dropped. Anything else goes out as Cargo wrote it, colours included.
  if (!t.empty()) write_line_above_status(state, line);
}

// Command variant.

struct Change {
  // The label, an SGR colour code, a sign for the locked list, and a pointer to the counter, so
  // one routine can bump whichever tally applies.
  std::string_view label, colour, sign;
  std::uint64_t RendererState::*count;
};
constexpr Change kAdded{"added", "1;32", "+", &RendererState::added};
constexpr Change kUpdated{"updated", "1;32", "", &RendererState::updated};
constexpr Change kRemoved{"removed", "1;31", "-", &RendererState::removed};
constexpr Change kDowngraded{"downgraded", "1;33", "", &RendererState::downgraded};

void write_change_line(RendererState& state, const Change& change, std::string_view name, std::string_view version) {
  // The label is padded to 10 before colouring, so the escape codes do not disturb column
  // alignment.
  std::string label = fmt::format("{:<10}", change.label);
  write_line_above_status(
      state,
      fmt::format("     {} {:<24} {}", state.params.colour ? colourize(change.colour, label) : label, name, version));
}

// Joins the buffered feature entries into one dim line and clears the buffer. It runs on the first
// non-feature line and at closing, so buffered features are written out.
void flush_features(RendererState& state) {
  if (state.features.empty()) return;
  std::string items;
  for (const auto& item : state.features) items += (items.empty() ? "" : " ") + item;
  write_line_above_status(state, dim_text("     features " + items, state.params.colour));
  state.features.clear();
}

// Cut at blanks, parentheses and commas, each piece between them size-spaced.
std::string space_sizes(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The loop runs to i == size so the final piece is flushed. For example, "(1.2MiB, 3.4KiB)"
  // becomes "(1.2 MiB, 3.4 KiB)", and empty pieces stay empty.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '(' || text[i] == ')' || text[i] == ',') {
      out += space_size(text.substr(start, i - start));
      if (i < text.size()) out += text[i];
      start = i + 1;
    }
  }
  return out;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

void handle_dependency_change(RendererState& state, std::string_view word, std::string_view rest,
                              std::string_view line) {
  // Any word other than Adding, Removing or Updating maps to downgraded. The caller passes only
  // these four words.
  const Change& change = word == "Adding"     ? kAdded
                         : word == "Removing" ? kRemoved
                         : word == "Updating" ? kUpdated
                                              : kDowngraded;
  std::string name, version;
  if (word == "Adding" || word == "Removing") {
    auto package = cargo_lines::parse_package_version(rest);
    // A line that cannot be parsed is printed unchanged, and nothing is counted for it.
    if (!package) return write_line_above_status(state, line);
    name = package->name;
    version = package->version;
  } else {
    auto package = cargo_lines::parse_version_change(rest);
    if (!package) return write_line_above_status(state, line);
    name = package->name;
    version = fmt::format("{} -> {}", package->old_version, package->new_version);
  }
  ++(state.*change.count);
  // For add and remove commands, changes are collected into one "locked" line that close_command
  // writes, instead of one line per change.
  if (is_one_of(state.params.command, {"add", "rm", "remove"})) {
    state.locked.push_back(fmt::format("{}{} {}", change.sign, name, version));
  } else {
    write_change_line(state, change, name, version);
  }
}

// Command variant: collects feature lists, turns dependency changes into aligned coloured lines,
// reports completion words as OK statuses, and puts working words into the plain-text status.
void handle_stderr_command(RendererState& state, std::string_view line) {
  std::string stripped = strip_ansi(line);
  CargoLine parsed = cargo_lines::parse_status_line(stripped);
  std::string_view t = util::trim(stripped);
  if (parsed.kind == CargoLine::Kind::Other) {
    // A "Features:" header starts a list. Following "+ x" or "- x" lines are collected as "+x" or
    // "-x". An entry containing a blank falls through, and any other line ends the list and
    // flushes it.
    if (t == "Features:") {
      state.in_features = true;
      return;
    }
    if (state.in_features && (t.starts_with("+ ") || t.starts_with("- "))) {
      std::string item = std::string(1, t.front()) + std::string(t.substr(2));
      if (item.size() >= 2 && item.find(' ') == std::string::npos) {
        state.features.push_back(std::move(item));
        return;
      }
    }
  }
  state.in_features = false;
  flush_features(state);

  if (auto downloaded = update_status_state(state, parsed)) {
    write_line_above_status(state, "     Downloaded " + *downloaded);
    return;
  }
  switch (parsed.kind) {
    case CargoLine::Kind::Count:
    case CargoLine::Kind::Activity:
      // Fetch, Building and Downloading are already rendered from the status state. Other progress
      // lines replace the plain status text.
      if (!is_one_of(parsed.word, {"Fetch", "Building", "Downloading"}))
        state.current_text = fmt::format("{} {}", parsed.word, parsed.text);
      return;
    case CargoLine::Kind::Other:
      // A "note: " line is re-labelled as a note status. Other unrecognised lines are printed
      // unchanged.
      if (t.starts_with("note: "))
        write_status(state, StatusLevel::Note, t.substr(6));
      else
        write_line_above_status(state, line);
      return;
    case CargoLine::Kind::Status:
      break;
  }
  std::string_view word = parsed.word, rest = parsed.rest;
  // Handles the cargo add form. For example, "serde v1.0.200 to dependencies" gives name "serde"
  // and "1.0.200 to dependencies". The leading 'v' is dropped only when a digit follows it, and no
  // counter is bumped.
  if (word == "Adding" && rest.find(" to ") != std::string_view::npos) {
    std::size_t to = rest.find(" to ");
    std::string_view package = rest.substr(0, to);
    std::size_t blank = package.find(' ');
    std::string_view name = package.substr(0, blank);
    std::string_view version = blank == std::string_view::npos ? std::string_view() : package.substr(blank + 1);
    if (version.size() >= 2 && version[0] == 'v' && version[1] >= '0' && version[1] <= '9') version.remove_prefix(1);
    write_change_line(state, kAdded, name, fmt::format("{} to {}", version, rest.substr(to + 4)));
  } else if (word == "Removing" && rest.find(" from ") != std::string_view::npos) {
    std::size_t from = rest.find(" from ");
    // "foo from dev-dependencies" becomes "removed foo from dev-dependencies".
    write_change_line(state, kRemoved, rest.substr(0, from), fmt::format("from {}", rest.substr(from + 6)));
  } else if (word == "Adding" || word == "Removing" || word == "Downgrading" ||
             (word == "Updating" && !rest.ends_with(" index"))) {
    handle_dependency_change(state, word, rest, line);
  } else if (word == "Updating" || word == "Locking") {
  } else if (word == "Unchanged") {
    write_line_above_status(state, dim_text(fmt::format("     {:<10} {}", "unchanged", rest), state.params.colour));
  } else if (is_one_of(word, {"Created", "Creating", "Removed", "Packaged", "Uploaded", "Vendored", "Published"})) {
    // Marks the run completed, so close_command skips its generic summary. "Creating" is shown as
    // "Created", and a trailing " total" is cut from Removed: "12 files, 3.4MiB total" becomes
    // "Removed 12 files, 3.4 MiB".
    state.completed = true;
    if (word == "Removed" && rest.ends_with(" total")) rest.remove_suffix(6);
    write_status(state, StatusLevel::Ok,
                 fmt::format("{} {}", word == "Creating" ? std::string_view("Created") : word, space_sizes(rest)));
  } else if (is_one_of(word,
                       {"Fresh", "Waiting", "Checking", "Finished", "Blocking", "Packaging", "Verifying", "Uploading",
                        "Vendoring", "Archiving", "Compiling", "Generated", "Downloaded", "Documenting"})) {
    // Working words only update the status text.
    state.current_text = fmt::format("{} {}", word, rest);
  } else {
    write_line_above_status(state, line);
  }
}

void erase_status(RendererState& state) {
  // Emits nothing if no status is currently drawn.
  if (!state.status_drawn) return;
  emit(state, kEraseLine);
  state.status_drawn = false;
}

// Draws only on a terminal and at most once per redraw interval. It writes no newline, so the
// status stays on the current row until the next write erases it. The text is cut to the terminal
// width so a single line-erase covers all of it.
void draw_status(RendererState& state) {
  if (!state.params.terminal) return;
  auto now = Clock::now();
  if (state.last_status_draw && now - *state.last_status_draw < kRedrawInterval) return;
  state.last_status_draw = now;
  auto content = status_content(state);
  // With nothing to show, the old status is erased instead.
  if (!content) return erase_status(state);
  std::string line = cut_to_width("     " + *content, state.params.width);
  emit(state, std::string(kEraseLine) + dim_text(line, state.params.colour));
  state.status_drawn = true;
}

// Clamps at zero instead of wrapping around, so 3 minus 5 gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void close_build(RendererState& state, const FinishInfo& finish) {
  static constexpr std::string_view kSuccess[] = {"Built", "Checked", "Documented"};
  static constexpr std::string_view kFailure[] = {"Build", "Check", "Documentation"};
  // The kind indexes both word tables. Anything outside 0 to 2 falls back to the build words.
  const int kind = state.params.kind >= 0 && state.params.kind <= 2 ? state.params.kind : 0;
  // A missing exit code counts as failure.
  const bool success = finish.exit_code && *finish.exit_code == 0;
  // Quiet suppresses only the success line. Interrupted and failure reports are still written.
  if (success && !state.params.quiet) {
    std::vector<std::string> details;
    // Restored units are subtracted from the compiled count and reported separately. For example,
    // 10 compiled with 4 restored shows "6 compiled" and "4 restored ...". A zero result omits the
    // entry.
    if (auto compiled = saturating_sub(state.compiled, finish.restored))
      details.push_back(fmt::format("{} compiled", compiled));
    if (state.fresh) details.push_back(fmt::format("{} fresh", state.fresh));
    if (finish.restored) details.push_back(fmt::format("{} restored from Zelkorin's cache", finish.restored));
    write_status(state, StatusLevel::Ok, format_timed_text(kSuccess[kind], details, true, finish.elapsed_ns));
    for (const auto& doc : state.docs) write_line_above_status(state, "     docs " + doc);
  } else if (!success && finish.interrupted) {
    write_status(state, StatusLevel::Fail, format_timed_text("Interrupted", {}, true, finish.elapsed_ns));
  } else if (!success) {
    std::vector<std::string> details;
    if (state.errors) {
      details.push_back(
          fmt::format("{} error{} in {}", state.errors, state.errors == 1 ? "" : "s", join_names(state.error_crates)));
    }
    if (state.first_error_at) details.push_back("first at " + *state.first_error_at);
    write_status(state, StatusLevel::Fail, format_timed_text(kFailure[kind], details, true, finish.elapsed_ns));
    // Adds a note giving the free space and the cache size. Either value stays a placeholder when
    // it cannot be measured or no cache directory is set.
    if (state.disk_full) {
      std::string free_text = "?";
      std::string held = "an uncounted amount";
      if (state.params.cache_dir) {
        // The cache directory itself may not exist yet: its nearest existing ancestor is measured.
        if (auto measured = space::free_space_near(*state.params.cache_dir))
          free_text = util::format_size(measured->free);
        if (auto usage = space::read_usage_json(*state.params.cache_dir))
          held = util::format_size(*util::json_u64_field(*usage, "total_bytes"));
      }
      write_status(state, StatusLevel::Note,
                   fmt::format("the disk is full: {} free where Zelkorin keeps its cache, which holds {}; `zelko gc` "
                               "frees what is not in use, `zelko cache status` shows it",
                               free_text, held));
    }
  }
  // The warnings summary is written after every outcome, including a quiet success.
  if (auto summary = warnings_summary(state)) write_line_above_status(state, *summary);
}

void close_command(RendererState& state, const FinishInfo& finish) {
  if (!state.locked.empty()) {
    std::string items;
    // Entries have the form "+name version" or "-name version", joined with single blanks.
    for (const auto& item : state.locked) items += (items.empty() ? "" : " ") + item;
    write_line_above_status(state, dim_text("     locked " + items, state.params.colour));
  }
  const std::string& command = state.params.command;
  if (finish.interrupted) {
    write_status(state, StatusLevel::Fail, format_timed_text("Interrupted", {}, true, finish.elapsed_ns));
  } else if (finish.exit_code && *finish.exit_code == 0) {
    // Nothing is written when a completion word was already reported, or for metadata and tree.
    if (state.completed || command == "metadata" || command == "tree") return;
    std::vector<std::string> details;
    if (state.updated) details.push_back(fmt::format("{} updated", state.updated));
    if (state.downgraded) details.push_back(fmt::format("{} downgraded", state.downgraded));
    if (state.added) details.push_back(fmt::format("{} added", state.added));
    if (state.removed) details.push_back(fmt::format("{} removed", state.removed));
    std::string text;
    // With no counted changes this reads "Lockfile up to date". Otherwise it lists the non-zero
    // counts, for example "2 updated" and "1 added".
    if (command == "update" || command == "generate-lockfile") {
      text = details.empty() ? format_timed_text("Lockfile up to date", {}, true, finish.elapsed_ns)
                             : format_timed_text("Lockfile updated", details, true, finish.elapsed_ns);
    } else {
      text = format_timed_text("", {}, true, finish.elapsed_ns);
    }
    write_status(state, StatusLevel::Ok, text);
  } else {
    // On failure, the label names the cargo command.
    write_status(state, StatusLevel::Fail, format_timed_text("cargo " + command, {}, true, finish.elapsed_ns));
  }
}

}  // namespace

std::string kept_line_json(const KeptLine& kept) {
  // Builds {"s":"err","l":...}. The line is serialized as a JSON string, so quotes and control
  // characters are escaped.
  std::string out = kept.err ? R"({"s":"err","l":)" : R"({"s":"out","l":)";
  out += boost::json::serialize(boost::json::string_view(kept.line));
  out += '}';
  return out;
}

// Returns 0 for build, 1 for check and 2 for doc, matching the index into close_build's word
// tables. Unknown commands give 0.
int summary_kind(std::string_view command) {
  if (command == "check" || command == "c" || command == "clippy") return 1;
  if (command == "doc" || command == "d" || command == "rustdoc") return 2;
  return 0;
}

// The erase sequence and the text go out in one emit call. The status is marked as not drawn, so
// the next draw_status repaints it below. A missing trailing newline is added.
void write_line_above_status(RendererState& state, std::string_view text) {
  std::string out;
  if (state.status_drawn) out += kEraseLine;
  state.status_drawn = false;
  out += text;
  if (!text.ends_with('\n')) out += '\n';
  emit(state, out);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // "ESC [ ... letter" is removed entirely, and "ESC ( x" or "ESC ) x" drops three bytes. For
  // example, "\x1b[1;32mCompiling\x1b[0m" becomes "Compiling". An unterminated sequence or a
  // trailing ESC is kept as-is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == '[') {
        std::size_t j = i + 2;
        while (j < text.size() && !((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) ++j;
        if (j < text.size()) {
          i = j;
          continue;
        }
      } else if ((next == '(' || next == ')') && i + 2 < text.size()) {
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Gives "a", "a and b", "a, b and c", and "" for an empty list.
std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::optional<std::string> warnings_summary(const RendererState& state) {
  if (state.warnings == 0) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> lints(state.lint_counts.begin(), state.lint_counts.end());
  // The sort is by count, highest first. stable_sort keeps the map's order for ties. Counts of 5,
  // 2, 1 and 1 show the first three as "name xN" and then "+1 more".
  std::stable_sort(lints.begin(), lints.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> details;
  for (std::size_t i = 0; i < lints.size() && i < 3; ++i)
    details.push_back(fmt::format("{} x{}", lints[i].first, lints[i].second));
  if (lints.size() > 3) details.push_back(fmt::format("+{} more", lints.size() - 3));
  std::string head = fmt::format("{} warning{} in {}", state.warnings, state.warnings == 1 ? "" : "s",
                                 join_names(state.warning_crates));
  return format_status_label(StatusLevel::Warn,
                             format_timed_text(head, details, false, 0) + "; `zelko warnings` shows them",
                             state.params.colour);
}

// Priority order is lock wait, download, index update, then command text or build progress. Only
// the first state present is shown.
std::optional<std::string> status_content(const RendererState& state) {
  if (state.waiting) {
    return fmt::format("Waiting for the lock on the {} ({} holds it)", state.waiting->lock,
                       state.waiting->by_collection ? "Zelkorin's cache collection" : "another Cargo");
  }
  if (state.download) {
    const auto& download = *state.download;
    if (!download.total) return std::string("Downloading crates");
    std::uint64_t total = *download.total;
    // done is total minus remaining, clamped at zero. A missing remaining count reads as
    // everything done.
    std::uint64_t done = saturating_sub(total, download.remaining.value_or(0));
    std::string left = download.bytes.empty() ? "" : fmt::format(", {} left", space_size(download.bytes));
    return fmt::format("Downloading {} {}/{} crates{}", progress_bar(done, total), done, total, left);
  }
  if (state.updating) {
    if (state.fetch_count) {
      return fmt::format("Updating {}: {} {} looked up", *state.updating, *state.fetch_count,
                         *state.fetch_count == 1 ? "package" : "packages");
    }
    return "Updating " + *state.updating;
  }
  if (state.params.variant == RenderVariant::Command) return state.current_text;
  std::string text = state.building
                         ? fmt::format("Building {} {}/{}, {} compiled, {} fresh",
                                       progress_bar(state.building->first, state.building->second),
                                       state.building->first, state.building->second, state.compiled, state.fresh)
                         : fmt::format("Building: {} compiled, {} fresh", state.compiled, state.fresh);
  // Errors are appended only when there are some. In-progress units are listed in the order they
  // started.
  if (state.errors) text += fmt::format(", {} error{}", state.errors, state.errors == 1 ? "" : "s");
  if (!state.in_progress.empty()) {
    text += "; ";
    for (std::size_t i = 0; i < state.in_progress.size(); ++i) text += (i ? ", " : "") + state.in_progress[i];
  }
  return text;
}

// Beyond the limit a line is dropped, and the kept output is marked cut.
void keep_line(RendererState& state, bool err, std::string text) {
  if (state.kept.size() < kKeepLimit)
    state.kept.push_back({err, std::move(text)});
  else
    state.cut = true;
}

// Returns false only for Finished, without handling or redrawing anything. Handlers run before the
// text is moved into the kept list, so they must copy whatever they keep.
bool render_event(RendererState& state, RenderInput& event) {
  switch (event.kind) {
    case RenderInput::Kind::Finished:
      return false;
    case RenderInput::Kind::StdoutLine:
      handle_stdout(state, event.text);
      keep_line(state, false, std::move(event.text));
      break;
    case RenderInput::Kind::StderrPiece:
      if (state.params.variant == RenderVariant::Build)
        handle_stderr_build(state, event.text);
      else
        handle_stderr_command(state, event.text);
      keep_line(state, true, std::move(event.text));
      break;
  }
  draw_status(state);
  return true;
}

void render_closing(RendererState& state, const FinishInfo& finish) {
  // Pending feature entries are flushed first. The status is then erased so the summary starts on
  // a clean row.
  if (state.params.variant == RenderVariant::Command) flush_features(state);
  erase_status(state);
  if (state.params.variant == RenderVariant::Build)
    close_build(state, finish);
  else
    close_command(state, finish);
}

// Moves the messages and kept lines out, leaving the state without them. units is compiled plus
// fresh.
RendererResult renderer_result(RendererState& state) {
  RendererResult result;
  result.cut = state.cut;
  result.warnings_line = warnings_summary(state);
  result.units = state.compiled + state.fresh;
  result.messages = std::move(state.messages);
  result.kept = std::move(state.kept);
  return result;
}

RendererResult render_cargo_output(RenderChannel::Receiver& receiver, RendererParams params) {
  RendererState state;
  state.params = std::move(params);
  // The loop also ends if the channel yields nothing. In that case no closing summary is written.
  while (auto event = receiver.recv()) {
    if (!render_event(state, *event)) {
      render_closing(state, event->finish);
      break;
    }
  }
  return renderer_result(state);
}

void up_to_date_line(std::uint64_t units, const std::optional<std::string>& warnings_line) {
  // Prints "Up to date" with the given unit count as fresh. The warnings line follows on stderr
  // with its own newline.
  print_status(StatusLevel::Ok, format_timed_text("Up to date", {fmt::format("{} fresh", units)}, false, 0));
  if (warnings_line) write_locked(StdStream::Err, *warnings_line + "\n");
}

RendererResult join_renderer(RenderThreads threads, const FinishInfo& finish) {
  // One shared 2-second deadline covers all copy threads, polled every 5 ms, so the total wait
  // stays bounded however many threads there are.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  bool copies_let_go = false;
  for (auto& copy : threads.copies) {
    while (!copy.finished->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A grandchild of Cargo may hold the pipe open for as long as it likes:
    // the thread is let go, and ends on its own when the pipe closes.
    if (copy.finished->load()) {
      copy.thread.join();
    } else {
      copy.thread.detach();
      copies_let_go = true;
    }
  }
  // Finished is sent only after each copy thread has ended or been let go, so it follows every
  // line those threads delivered.
  RenderInput event;
  event.kind = RenderInput::Kind::Finished;
  event.finish = finish;
  threads.sender.send(std::move(event));
  // Resetting the sender closes the channel from this side.
  threads.sender.reset();
  if (threads.renderer.joinable()) threads.renderer.join();
  // A missing slot, a failed renderer or an absent result all give a result with only
  // renderer_failed set.
  if (!threads.slot || threads.slot->failed || !threads.slot->result) {
    RendererResult failed;
    failed.renderer_failed = true;
    return failed;
  }
  RendererResult result = std::move(*threads.slot->result);
  // What a copy thread let go still held never reached the renderer.
  if (copies_let_go) result.cut = true;
  return result;
}

}  // namespace ui
