/*
 * Formats and writes the labelled status lines and decides colour and width from the environment
 * and from whether a stream is a terminal. Each standard stream has one process-wide mutex:
 * write_locked holds it for a single write, and stream_mutex lets a writer hold it across many.
 * colour_env_override is the veto both colour checks share, and colour_for_stream adds the
 * terminal test on top of it.
 */
#include "ui/ui.hpp"

#include <cstdlib>
#include <mutex>

#include "util/env.hpp"
#include "util/numbers.hpp"
#include "util/time.hpp"

namespace ui {

std::string_view status_label(StatusLevel level) {
  switch (level) {
    case StatusLevel::Ok:
      return "OK";
    case StatusLevel::Fail:
      return "FAIL";
    case StatusLevel::Warn:
      return "WARN";
    case StatusLevel::Note:
      return "NOTE";
  }
  // A value outside the enum gets an empty label.
  return "";
}

std::string_view status_colour_code(StatusLevel level) {
  switch (level) {
    case StatusLevel::Ok:
      return "1;32";
    case StatusLevel::Fail:
      return "1;31";
    case StatusLevel::Warn:
      return "1;33";
    case StatusLevel::Note:
      return "1;36";
  }
  // A value outside the enum gets an empty colour code.
  return "";
}

std::string colourize(std::string_view code, std::string_view text) {
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string format_status_label(StatusLevel level, std::string_view text, bool colour) {
  std::string label(status_label(level));
  // Padding to four columns aligns the text: "OK" becomes "OK  " before " text". A label with no
  // text stays unpadded. Padding happens before colourize, so the spaces sit inside the colour
  // codes.
  if (!text.empty()) label.resize(4, ' ');
  std::string line = colour ? colourize(status_colour_code(level), label) : label;
  if (!text.empty()) {
    line += ' ';
    line += text;
  }
  return line;
}

std::mutex& stream_mutex(StdStream stream) {
  // Function-local statics are initialised once and shared by every caller and thread.
  static std::mutex out_mutex, err_mutex;
  return stream == StdStream::Out ? out_mutex : err_mutex;
}

void write_locked(StdStream stream, std::string_view text) {
  std::lock_guard guard(stream_mutex(stream));
  (void)platform::write_std(stream, text);  // a closed stream (EPIPE) or a full one never fails the operation
}

void print_status(StatusLevel level, std::string_view text) {
  // Colour is decided again on each call from the environment and whether standard error is a
  // terminal.
  write_locked(StdStream::Err, format_status_label(level, text, colour_for_stream(StdStream::Err)) + "\n");
}

void print_status_stdout(StatusLevel level, std::string_view text) {
  write_locked(StdStream::Out, format_status_label(level, text, colour_for_stream(StdStream::Out)) + "\n");
}

void print_note(std::string_view text) { print_status(StatusLevel::Note, text); }

bool colour_env_override() { return colour_env_override(util::process_environment()); }

bool colour_env_override(const util::Environment& env) {
  // NO_COLOR set but empty does not disable colour.
  if (auto no_colour = env.var("NO_COLOR"); no_colour && !no_colour->empty()) return false;
  return env.var("CARGO_TERM_COLOR").value_or("") != "never";
}

bool colour_for_stream(StdStream stream) { return colour_for_stream(stream, util::process_environment()); }

bool colour_for_stream(StdStream stream, const util::Environment& env) {
  if (!colour_env_override(env)) return false;
  if (platform::is_terminal(stream)) return true;
  // Off a terminal, only CARGO_TERM_COLOR=always gives colour; unset or "auto" gives none.
  return env.var("CARGO_TERM_COLOR").value_or("") == "always";
}

unsigned terminal_width(StdStream stream) { return terminal_width(stream, util::process_environment()); }

unsigned terminal_width(StdStream stream, const util::Environment& env) {
  auto columns = env.var("COLUMNS");
  // Transient lines go to standard error; one wider than the terminal wraps,
  // and the erase before the next draw clears only its last row.
  if (!columns) return platform::terminal_columns(stream).value_or(100);
  // A set COLUMNS that does not parse gives 100, not the terminal's width.
  return util::parse_integer<unsigned>(*columns).value_or(100);
}

std::string format_timed_text(std::string_view text, const std::vector<std::string>& details, bool timed,
                              std::uint64_t elapsed_ns) {
  std::string out(text);
  if (!details.empty()) {
    // Text "Built" with details {"a","b"}, timed, gives "Built: a, b [duration]"; empty text gives
    // "a, b".
    if (!out.empty()) out += ": ";
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i) out += ", ";
      out += details[i];
    }
  }
  if (timed) {
    if (!out.empty()) out += ' ';
    out += "[" + util::format_duration_ns(elapsed_ns) + "]";
  }
  return out;
}

// SGR code 2 is the faint attribute.
std::string dim_text(std::string_view text, bool colour) { return colour ? colourize("2", text) : std::string(text); }

}  // namespace ui
