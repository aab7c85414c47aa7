#pragma once
// What building an engine tells its user: the installer's progress while the
// toolchain is made ready, how that ended, and notes. The engine prints
// nothing itself; its caller decides how each is shown. It lies beside the
// installer's reporter, below the engine, so that the modules the engine
// builds on can take one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A report that shows nothing: for callers that open engines only to ask
// them something and turn what they cannot learn into their own notes.
class SilentReport final : public Report, private toolchain::InstallReporter {
 public:
  toolchain::InstallReporter& install_started(std::string) override { return *this; }
  void install_done(std::string_view, std::string_view) override {}
  void install_failed(std::string_view) override {}
  void note(std::string_view) override {}

 private:
  void waiting(std::string_view) override {}
  void progress(std::uint64_t, std::uint64_t, std::uint64_t, std::string_view) override {}
  void adding_components(std::string_view, const std::vector<std::string>&) override {}
};

}  // namespace engine
