#pragma once
// What building an engine tells its user: the installer's progress while the
// toolchain is made ready, how that ended, and notes. The engine prints
// nothing itself; its caller decides how each is shown.

#include <string>
#include <string_view>

#include "toolchain/reporter.hpp"

namespace engine {

class Report {
 public:
  virtual ~Report() = default;
  // The reporter the installer is given while the toolchain shown as
  // `toolchain` (as shown to the user) is made ready.
  virtual toolchain::InstallReporter& install_started(std::string toolchain) = 0;
  // The toolchain is ready: its name and the Rust version shown for it.
  virtual void install_done(std::string_view name, std::string_view version) = 0;
  virtual void install_failed(std::string_view error) = 0;
  virtual void note(std::string_view text) = 0;
};

}  // namespace engine
