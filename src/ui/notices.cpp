/*
 * Shows notices as NOTE lines and remembers each kind with an empty marker file, whose
 * modification time or mere existence decides whether the notice shows again.
 */
#include "ui/notices.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "ui/ui.hpp"
#include "util/atomic_file.hpp"

namespace ui {
namespace {

namespace fs = std::filesystem;

fs::path marker_path(const util::Layout& layout, std::string_view kind) { return layout.notices() / std::string(kind); }

// Shows the line and rewrites the marker; a marker that cannot be written
// only means the notice shows again next time.
void show_and_mark(const util::Layout& layout, std::string_view kind, std::string_view text) {
  print_status(StatusLevel::Note, text);
  std::error_code ec;
  // The notices directory is created first; if that fails, no marker is written.
  fs::create_directories(marker_path(layout, kind).parent_path(), ec);
  if (!ec) (void)util::write_file_atomic(marker_path(layout, kind), "", false);
}

}  // namespace

void show_notice_hourly(const util::Layout& layout, std::string_view kind, std::string_view text) {
  std::error_code ec;
  auto written = fs::last_write_time(marker_path(layout, kind), ec);
  if (!ec) {
    // The file time is converted to system time and clamped at the epoch, and the notice is due an
    // hour later, e.g. a marker written at 10:00 keeps it quiet until 11:00; a missing or
    // unreadable marker shows it at once.
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    auto due = std::max(since_epoch, decltype(since_epoch)::zero()) + std::chrono::hours(1);
    if (std::chrono::system_clock::now().time_since_epoch() < due) return;
  }
  show_and_mark(layout, kind, text);
}

void show_foreign_out_dir_notice(const util::Layout& layout, std::uint64_t crates) {
  std::error_code ec;
  // Only existence counts here, so once shown the notice stays quiet while the marker exists; a
  // status error reads as absent and shows it.
  if (fs::exists(fs::status(marker_path(layout, "foreign-out-dir"), ec))) return;
  show_and_mark(layout, "foreign-out-dir",
                fmt::format("{} crate{} restored from Zelkorin's cache include code their build script generated in "
                            "another target directory: panic messages and debug information for that code name that "
                            "directory. Program behaviour is the same. (Shown once; `mode = \"compat\"` builds "
                            "everything here.)",
                            crates, crates == 1 ? "" : "s"));
}

}  // namespace ui
