#pragma once
// Status lines, colour, the texts of closing lines, and progress lines.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"
#include "toolchain/reporter.hpp"
#include "util/env.hpp"

enum class StatusLevel : std::uint8_t { Ok = 0, Fail = 1, Warn = 2, Note = 3 };

namespace ui {

using platform::StdStream;

std::string_view status_label(StatusLevel level);
std::string_view status_colour_code(StatusLevel level);

// "ESC[<code>m<text>ESC[0m"
std::string colourize(std::string_view code, std::string_view text);

std::string format_status_label(StatusLevel level, std::string_view text, bool colour);
void print_status(StatusLevel level, std::string_view text);
void print_status_stdout(StatusLevel level, std::string_view text);
// A note a library function hands back (such as why it waits), on standard error.
void print_note(std::string_view text);

bool colour_env_override();
bool colour_env_override(const util::Environment& env);
bool colour_for_stream(StdStream stream);
bool colour_for_stream(StdStream stream, const util::Environment& env);
// `COLUMNS` (decimal, an optional "+"); when unset, the width of the terminal
// the stream (standard error unless named) is; 100 otherwise.
unsigned terminal_width(StdStream stream = StdStream::Err);
unsigned terminal_width(StdStream stream, const util::Environment& env);

std::string format_timed_text(std::string_view text, const std::vector<std::string>& details, bool timed,
                              std::uint64_t elapsed_ns);
std::string dim_text(std::string_view text, bool colour);

// Writes text to a standard stream in one write while holding that stream's lock.
void write_locked(StdStream stream, std::string_view text);

// The lock of a standard stream, for a writer that must hold it across many writes.
std::mutex& stream_mutex(StdStream stream);

}  // namespace ui

// Progress lines: one transient line on standard error, redrawn in place at
// most every 80 ms (unless forced) and only on a terminal, replaced at the end
// by a status line with the elapsed time.

namespace ui {

struct Progress {
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> last_draw;
  unsigned width = 100;
  bool colour = false;
  bool terminal = false;
  bool drawn = false;
};

Progress progress_new();
void progress_update(Progress& progress, std::string_view text, bool force);
void progress_clear(Progress& progress);
void progress_ok_line(Progress& progress, std::string_view text);
void progress_note_line(Progress& progress, std::string_view text);
void progress_finish(Progress& progress, bool success, std::string_view text);

// At most width - 1 characters (at least 20), "..." marking a cut.
std::string cut_to_width(std::string_view text, unsigned width);
// "[=====>              ]": always 22 characters.
std::string progress_bar(std::uint64_t done, std::uint64_t total);

// The reporter a toolchain installation is given. It draws nothing until the
// installer reports work; dropping it unended erases a drawn line.
class InstallProgress final : public toolchain::InstallReporter {
 public:
  explicit InstallProgress(std::string toolchain);
  InstallProgress(InstallProgress&& other) noexcept;
  InstallProgress& operator=(InstallProgress&& other) noexcept;
  InstallProgress(const InstallProgress&) = delete;
  InstallProgress& operator=(const InstallProgress&) = delete;
  ~InstallProgress();

  // Another process holds the toolchain's lock.
  void waiting(std::string_view toolchain) override;
  // Archives finished of the total, bytes received over all archives, and the
  // archive whose report this is.
  void progress(std::uint64_t done, std::uint64_t total, std::uint64_t bytes, std::string_view item) override;
  // Components are being added to an existing toolchain.
  void adding_components(std::string_view toolchain, const std::vector<std::string>& labels) override;
  // Whether the installer reported any work.
  bool started() const { return progress_.has_value(); }

 private:
  friend void install_progress_done(InstallProgress reporter, std::string_view name, std::string_view version);
  friend void install_progress_failed(InstallProgress reporter, std::string_view error);

  struct Adding {
    std::string components;
    std::string toolchain;
  };
  Progress& ensure_progress();

  std::string toolchain_;
  std::optional<Adding> adding_;
  std::optional<Progress> progress_;
};

InstallProgress install_progress_new(std::string toolchain);
// The installed toolchain's name and the Rust version to show for it
// (`toolchain::version_text`); the reporter reads nothing from disk.
void install_progress_done(InstallProgress reporter, std::string_view name, std::string_view version);
void install_progress_failed(InstallProgress reporter, std::string_view error);
// Discards the reporter, erasing a transient line it left drawn.
void install_progress_drop(InstallProgress reporter);

}  // namespace ui
