#pragma once
// The engine's report as the command line shows it: the install progress
// lines and the notes, on standard error.

#include <optional>
#include <string>
#include <string_view>

#include "toolchain/engine_report.hpp"
#include "ui/ui.hpp"

namespace ui {

class EngineReport final : public engine::Report {
 public:
  toolchain::InstallReporter& install_started(std::string toolchain) override;
  void install_done(std::string_view name, std::string_view version) override;
  void install_failed(std::string_view error) override;
  void note(std::string_view text) override;

 private:
  std::optional<InstallProgress> progress_;
};

}  // namespace ui
