// The running program's own file. Apart from the exec guard because the
// compiler probe asks for it too: a wrapper process that probes its compiler
// links this and nothing of the guard's.

#include <fmt/format.h>

#include "platform/exe.hpp"
#include "resolve/resolve.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace resolve {

std::optional<std::string> identity_text(const fs::path& path) {
  auto id = util::file_identity(path);
  if (!id) return std::nullopt;
  return fmt::format("{}.{}", id->volume, id->index);
}

const OwnExe& current_exe_path() {
  static const OwnExe own = [] {
    OwnExe exe;
    if (auto path = platform::current_exe()) exe.path = util::canonical_or_given(*path);
    if (!exe.path.empty()) exe.identity = identity_text(exe.path);
    return exe;
  }();
  return own;
}

}  // namespace resolve
