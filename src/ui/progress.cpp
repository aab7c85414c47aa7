/*
 * Draws a transient status line on standard error that is erased and redrawn in place, and turns
 * progress into permanent status lines. A Progress holds the terminal facts read once at creation.
 * InstallProgress owns an optional Progress created on its first report, erases that line whenever
 * it is destroyed or overwritten, and is consumed by install_progress_done or
 * install_progress_failed, which print the timed closing line.
 */
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/ui.hpp"
#include "util/size.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace ui {

namespace {

using Clock = std::chrono::steady_clock;
// Redraws closer together than this are skipped unless forced.
constexpr auto kRedrawInterval = std::chrono::milliseconds(80);
// A carriage return, then the erase-line control, so the next text starts on a blank line.
constexpr std::string_view kEraseLine = "\r\x1b[2K";

std::uint64_t elapsed_ns(const Progress& progress) {
  auto elapsed = Clock::now() - progress.start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// A permanent line first erases any transient one and ends with a newline, so the next transient
// line starts below it.
void permanent_line(Progress& progress, StatusLevel level, std::string_view text) {
  std::string out;
  if (progress.drawn) out += kEraseLine;
  progress.drawn = false;
  out += format_status_label(level, text, progress.colour);
  out += '\n';
  write_locked(StdStream::Err, out);
}

// The number of scalar values in the text, and the byte length of the first
// `chars` of them; an ill-formed byte counts as one.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += util::decode_utf8_at(text, i).length) ++count;
  return count;
}

std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < chars && i < text.size(); ++seen) i += util::decode_utf8_at(text, i).length;
  return i;
}

}  // namespace

Progress progress_new() {
  Progress progress;
  progress.start = Clock::now();
  progress.width = terminal_width();
  progress.colour = colour_for_stream(StdStream::Err);
  progress.terminal = platform::is_terminal(StdStream::Err);
  return progress;
}

void progress_update(Progress& progress, std::string_view text, bool force) {
  // Off a terminal no transient line is drawn at all.
  if (!progress.terminal) return;
  auto now = Clock::now();
  if (!force && progress.last_draw && now - *progress.last_draw < kRedrawInterval) return;
  progress.last_draw = now;
  // Indented by five spaces and cut to the width so it never wraps, which would leave the erase
  // acting only on the last row.
  std::string line = cut_to_width(fmt::format("     {}", text), progress.width);
  std::string out(kEraseLine);
  out += dim_text(line, progress.colour);
  write_locked(StdStream::Err, out);
  progress.drawn = true;
}

void progress_clear(Progress& progress) {
  if (!progress.drawn) return;
  write_locked(StdStream::Err, kEraseLine);
  progress.drawn = false;
}

void progress_ok_line(Progress& progress, std::string_view text) { permanent_line(progress, StatusLevel::Ok, text); }

void progress_note_line(Progress& progress, std::string_view text) {
  permanent_line(progress, StatusLevel::Note, text);
}

void progress_finish(Progress& progress, bool success, std::string_view text) {
  std::string closing = fmt::format("{} [{}]", text, util::format_duration_ns(elapsed_ns(progress)));
  permanent_line(progress, success ? StatusLevel::Ok : StatusLevel::Fail, closing);
}

std::string cut_to_width(std::string_view text, unsigned width) {
  // One column stays free, with a floor of 20: width 80 keeps 79, and a 100-character text becomes
  // its first 76 characters plus "..."; width 0 uses 20.
  std::size_t limit = width == 0 ? 0 : width - 1;
  if (limit < 20) limit = 20;
  if (count_chars(text) <= limit) return std::string(text);
  std::string cut(text.substr(0, prefix_bytes(text, limit - 3)));
  cut += "...";
  return cut;
}

std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  // Twenty cells: 5 of 10 gives 10 '=' then '>' and 9 spaces; done above total is held at total,
  // and a total of 0 draws an empty bar.
  std::uint64_t filled = total == 0 ? 0 : std::min(done, total) * 20 / total;
  std::string bar = "[";
  bar.append(filled, '=');
  if (filled < 20) {
    bar += '>';
    bar.append(19 - filled, ' ');
  }
  bar += ']';
  return bar;
}

InstallProgress::InstallProgress(std::string toolchain) : toolchain_(std::move(toolchain)) {}

// The moved-from object keeps no progress, so its destructor erases nothing.
InstallProgress::InstallProgress(InstallProgress&& other) noexcept
    : toolchain_(std::move(other.toolchain_)),
      adding_(std::exchange(other.adding_, std::nullopt)),
      progress_(std::exchange(other.progress_, std::nullopt)) {}

InstallProgress& InstallProgress::operator=(InstallProgress&& other) noexcept {
  if (this != &other) {
    // The line of the progress being replaced is erased before it is lost.
    if (progress_) progress_clear(*progress_);
    toolchain_ = std::move(other.toolchain_);
    adding_ = std::exchange(other.adding_, std::nullopt);
    progress_ = std::exchange(other.progress_, std::nullopt);
  }
  return *this;
}

InstallProgress::~InstallProgress() {
  if (progress_) progress_clear(*progress_);
}

Progress& InstallProgress::ensure_progress() {
  // Created lazily, so a reporter that never reports draws nothing and prints no closing line.
  if (!progress_) progress_ = progress_new();
  return *progress_;
}

void InstallProgress::waiting(std::string_view toolchain) {
  progress_update(ensure_progress(), fmt::format("Waiting for another Zelkorin installing {}", toolchain), true);
}

void InstallProgress::progress(std::uint64_t done, std::uint64_t total, std::uint64_t bytes, std::string_view item) {
  std::string head = adding_ ? fmt::format("Adding {} to Rust {}", adding_->components, adding_->toolchain)
                             : fmt::format("Installing Rust {}", toolchain_);
  std::string details = util::format_size(bytes);
  if (!item.empty()) details += fmt::format(", {}", item);
  std::string line = fmt::format("{} {} {}/{}, {}", head, progress_bar(done, total), done, total, details);
  // The final step, with done equal to total, is always drawn despite the redraw limit.
  progress_update(ensure_progress(), line, done == total);
}

void InstallProgress::adding_components(std::string_view toolchain, const std::vector<std::string>& labels) {
  adding_ = Adding{fmt::format("{}", fmt::join(labels, ", ")), std::string(toolchain)};
}

InstallProgress install_progress_new(std::string toolchain) { return InstallProgress(std::move(toolchain)); }

void install_progress_done(InstallProgress reporter, std::string_view name, std::string_view version) {
  if (!reporter.progress_) return;
  std::string text = reporter.adding_ ? fmt::format("{} added to Rust {}", reporter.adding_->components, version)
                                      : fmt::format("Rust {} ready ({})", version, name);
  progress_finish(*reporter.progress_, true, text);
  // Reset so the parameter's destructor has nothing left to clear.
  reporter.progress_.reset();
}

void install_progress_failed(InstallProgress reporter, std::string_view error) {
  if (!reporter.progress_) return;
  std::string text = reporter.adding_ ? fmt::format("{} could not be added to Rust {}: {}",
                                                    reporter.adding_->components, reporter.adding_->toolchain, error)
                                      : fmt::format("Rust {} could not be installed: {}", reporter.toolchain_, error);
  progress_finish(*reporter.progress_, false, text);
  reporter.progress_.reset();
}

// Taking the reporter by value and returning destroys it, erasing any transient line without
// printing a closing line.
void install_progress_drop(InstallProgress reporter) { (void)reporter; }

}  // namespace ui
