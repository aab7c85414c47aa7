/*
 * Finds the running executable through the /proc/self/exe link and returns the error when it
 * cannot be read.
 */
#include "platform/exe.hpp"

#include <system_error>

namespace platform {

util::IoResult<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::io_fail(ec);
  return path;
}

}  // namespace platform
