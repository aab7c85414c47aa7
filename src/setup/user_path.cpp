#include "setup/user_path.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/user_path.hpp"
#include "util/atomic_file.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"

namespace setup {

namespace {

// The file a start-up file's name leads to: a link (into a repository of
// dotfiles, say) is followed, so that it stays a link.
util::Result<fs::path> edit_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
  fs::path target = fs::canonical(file, ec);
  if (ec)
    return util::fail(fmt::format("cannot edit {}: it is a link that leads nowhere ({})",
                                  util::os_to_string_lossy(file), util::error_text(ec)));
  return target;
}

// Replaces the file's text in one rename, with the permissions it had.
util::IoResult<void> write_startup_file(const fs::path& target, std::string_view text) {
  auto before = platform::stat_path(target, true);
  return util::write_file_atomic_with(target, 0, [&](platform::NewFile& file) -> util::IoResult<void> {
    if (before)
      if (auto kept = file.set_permissions(before->permissions); !kept) return kept;
    if (auto wrote = file.write_all(text.data(), text.size()); !wrote) return wrote;
    return file.flush();
  });
}

// The directories above `file` that are missing, deepest first: writing the
// file makes them.
std::vector<fs::path> missing_dirs(const fs::path& file) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path dir = file.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir, ec))) break;
    missing.push_back(dir);
  }
  return missing;
}

}  // namespace

util::Result<PathEdits> add_bin_to_user_path(const fs::path& bin, const UserEnvironment& user) {
  if (!user.home)
    return util::fail(fmt::format(
        "cannot put {} first on PATH: HOME is not set, so no shell start-up file can be found; run `zelko setup "
        "--no-modify-path` and put it on PATH yourself",
        util::os_to_string_lossy(bin)));
  std::optional<std::string_view> shell;
  if (user.shell) shell = *user.shell;
  PathEdits edits;
  for (const auto& file : platform::user_path_files(shell, *user.home)) {
    auto target = edit_target(file.path);
    if (!target) return tl::unexpected(target.error());
    auto bytes = platform::read_file(*target);
    bool created = !bytes && bytes.error() == std::errc::no_such_file_or_directory;
    if (!bytes && !created)
      return util::fail(
          fmt::format("cannot read {}: {}", util::os_to_string_lossy(*target), util::error_text(bytes.error())));
    std::string text = created ? std::string() : std::move(*bytes);
    std::string edited = platform::with_user_path_block(text, file.syntax, bin, created);
    if (edited == text) continue;
    const auto made = missing_dirs(*target);
    if (auto written = write_startup_file(*target, edited); !written)
      return util::fail(
          fmt::format("cannot write {}: {}", util::os_to_string_lossy(*target), util::error_text(written.error())));
    edits.files.push_back(util::os_to_string_lossy(file.path));
    for (const auto& dir : made) edits.created_dirs.push_back(util::os_to_string_lossy(dir));
  }
  return edits;
}

PathLinesRemoval remove_user_path_lines(const std::vector<fs::path>& files) {
  PathLinesRemoval out;
  std::vector<fs::path> seen;
  for (const auto& file : files) {
    auto target = edit_target(file);
    if (!target) {
      out.warnings.push_back(target.error().message);
      continue;
    }
    fs::path identity = util::canonical_or_given(*target);
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
    seen.push_back(identity);
    auto bytes = platform::read_file(*target);
    if (!bytes) {
      if (bytes.error() != std::errc::no_such_file_or_directory)
        out.warnings.push_back(fmt::format("cannot read {} to take Zelkorin's PATH lines out: {}",
                                           util::os_to_string_lossy(*target), util::error_text(bytes.error())));
      continue;
    }
    auto removal = platform::without_user_path_blocks(*bytes);
    if (removal.blocks == 0) continue;
    if (removal.created && removal.text.empty() && *target == file) {
      std::error_code ec;
      if (fs::remove(file, ec)) {
        out.removed.push_back(util::os_to_string_lossy(file));
        continue;
      }
      out.warnings.push_back(fmt::format("cannot delete {}: {}", util::os_to_string_lossy(file), util::error_text(ec)));
      continue;
    }
    if (auto written = write_startup_file(*target, removal.text); !written) {
      out.warnings.push_back(fmt::format("cannot take Zelkorin's PATH lines out of {}: {}",
                                         util::os_to_string_lossy(*target), util::error_text(written.error())));
      continue;
    }
    out.removed.push_back(fmt::format("Zelkorin's PATH lines from {}", util::os_to_string_lossy(file)));
  }
  return out;
}

std::vector<std::string> remove_created_dirs(const std::vector<std::string>& dirs, const fs::path& user_home) {
  std::vector<std::string> removed;
  const fs::path home = util::canonical_or_given(user_home);
  // Deepest first across setups too, so that a parent is empty when its turn comes.
  std::vector<std::string> ordered = dirs;
  auto depth = [](const std::string& text) {
    const fs::path path(text);
    return std::distance(path.begin(), path.end());
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  for (const auto& text : ordered) {
    const fs::path dir(text);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    // Strictly under the user's home: a record cannot point elsewhere.
    const fs::path canonical = util::canonical_or_given(dir);
    auto [rest, _] = std::mismatch(home.begin(), home.end(), canonical.begin(), canonical.end());
    if (rest != home.end() || canonical == home) continue;
    if (fs::is_empty(dir, ec) && fs::remove(dir, ec)) removed.push_back(text);
  }
  return removed;
}

}  // namespace setup
