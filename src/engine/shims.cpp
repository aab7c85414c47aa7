#include "engine/shims.hpp"

#include <fmt/format.h>

#include "installed_by.hpp"
#include "platform/process.hpp"
#include "resolve/resolve.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

// Links `source` under a temporary name beside `target` and renames it over
// the target, so that a concurrent start sees the old or the new file.
std::error_code link_into_place(const fs::path& source, const fs::path& target, std::string_view stem) {
  fs::path temp = target.parent_path() / fmt::format(".{}.{}", stem, platform::current_pid());
  std::error_code ec;
  fs::remove(temp, ec);
  fs::create_hard_link(source, temp, ec);
  // A file system that refuses hard links still takes a symbolic link.
  if (ec) {
    ec.clear();
    fs::create_symlink(source, temp, ec);
  }
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

bool needs_shim(const fs::path& shim) {
  std::error_code ec;
  auto status = fs::symlink_status(shim, ec);
  if (ec || !fs::exists(status)) return true;
  // A link whose target is gone.
  return fs::is_symlink(status) && !fs::exists(shim, ec);
}

}  // namespace

bool shims_need_repair(const fs::path& home) {
  fs::path bin = home / "bin";
  return needs_shim(util::exe_candidates(bin, "cargo").front()) ||
         needs_shim(util::exe_candidates(bin, "zelko-rustc-wrapper").front());
}

void repair_shims(const fs::path& home) {
  if (!shims_need_repair(home)) return;
  fs::path bin = home / "bin";
  fs::path wrapper = util::exe_candidates(bin, "zelko-rustc-wrapper").front();
  const auto& own = resolve::current_exe_path();
  if (own.path.empty()) return;
  // A package manager owns a program it installed, and the links to it that
  // its users run; shims here would keep its old files alive after an update.
  if (auto installed_by = install::read_installed_by(own.path); !installed_by || *installed_by) return;
  if (!util::ensure_dir(bin)) return;
  for (auto name : kShimNames) {
    fs::path shim = util::exe_candidates(bin, name).front();
    if (!needs_shim(shim)) continue;
    (void)link_into_place(own.path, shim, name);
  }
  // A build through the `cargo` shim finds the compiler wrapper beside it.
  if (!needs_shim(wrapper)) return;
  for (const auto& candidate : util::exe_candidates(own.path.parent_path(), "zelko-rustc-wrapper")) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    (void)link_into_place(candidate, wrapper, "zelko-rustc-wrapper");
    return;
  }
}

}  // namespace engine
