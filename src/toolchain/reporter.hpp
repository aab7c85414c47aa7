#pragma once
// The reporter a toolchain installation is given, so that the installer
// knows nothing of how its user is told.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace toolchain {

// What an installation tells its user. Called only on the installing thread.
class InstallReporter {
 public:
  virtual ~InstallReporter() = default;
  // Another process holds the toolchain's lock.
  virtual void waiting(std::string_view toolchain) = 0;
  // Archives finished of the total, bytes received over all archives, and the
  // label of the archive concerned.
  virtual void progress(std::uint64_t done, std::uint64_t total, std::uint64_t bytes, std::string_view item) = 0;
  // Components are about to be added to an installed toolchain.
  virtual void adding_components(std::string_view toolchain, const std::vector<std::string>& labels) = 0;
};

}  // namespace toolchain
