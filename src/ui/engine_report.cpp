/*
 * Adapts the engine's report to the command line, holding at most one install progress between
 * install_started and its done or failed call.
 */
#include "ui/engine_report.hpp"

#include <utility>

namespace ui {

toolchain::InstallReporter& EngineReport::install_started(std::string toolchain) {
  // Assigning over an earlier progress erases any line it still shows.
  progress_ = install_progress_new(std::move(toolchain));
  return *progress_;
}

void EngineReport::install_done(std::string_view name, std::string_view version) {
  if (!progress_) return;
  install_progress_done(std::move(*progress_), name, version);
  progress_.reset();
}

void EngineReport::install_failed(std::string_view error) {
  if (!progress_) return;
  install_progress_failed(std::move(*progress_), error);
  progress_.reset();
}

void EngineReport::note(std::string_view text) { print_note(text); }

}  // namespace ui
