/*
 * Moves and copies the cache's tree and removes old trees. move_entries renames each top-level
 * entry of the old place into the new directory; when the first rename meets another volume it
 * sets `across` instead of failing, and copy_tree is the walk for that case. copy_tree carries one
 * CopyState through its recursion: the old roots from old_roots_of, the hard-link map, the copy
 * routes and the counts. Each walk reads a directory through names_marker_first, so the marker is
 * handled before the other entries. Links met by copy_tree or repoint_links are passed through
 * rebased to leave the old roots, and remove_owned_tree deletes a tree only once it has checked
 * for the marker or found the tree empty.
 */
#include "relocate/tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "relocate/places.hpp"
#include "util/paths.hpp"

namespace relocate {
namespace fs = std::filesystem;
namespace {

// The link target moved from the first old root that holds it to the new
// root; a target under none stays.
fs::path rebased(const fs::path& target, const std::vector<fs::path>& old_roots, const fs::path& new_root) {
  // Roots are tried in order, so the recorded form wins over the canonical one. Example: with
  // roots {/a/c} and new root /b/c, /a/c/x/y becomes /b/c/x/y and /a/c becomes /b/c, while a
  // relative target or /tmp/z comes back unchanged.
  for (const auto& root : old_roots) {
    // Only an absolute target can be rebased; a relative one is never changed.
    if (!target.is_absolute() || !within(target, root)) continue;
    fs::path rest = normal(target).lexically_relative(normal(root));
    // A target equal to the root leaves an empty or "." remainder, which maps to the new root
    // itself rather than to new_root / ".".
    return rest.empty() || rest == "." ? new_root : new_root / rest;
  }
  return target;
}

// The names in `dir`, the cache's marker first: a tree that a copy or a move
// left half filled is still known as the cache's own.
util::IoResult<std::vector<fs::path>> names_marker_first(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> names;
  // The loop stops at the first error from opening or advancing, and the names gathered so far are
  // then dropped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  if (ec) return util::io_fail(ec);
  auto marker = std::find(names.begin(), names.end(), fs::path(kOwnedMarker));
  // rotate moves only the marker to the front and keeps the other names in their order: [a,
  // .zelko-owned, b] becomes [.zelko-owned, a, b]. A directory without the marker keeps its order.
  if (marker != names.end()) std::rotate(names.begin(), marker, marker + 1);
  return names;
}

}  // namespace

util::Result<void> move_entries(const fs::path& from, const fs::path& to, bool& across) {
  auto names = names_marker_first(from);
  if (!names) return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(from), util::error_text(names.error())));
  std::error_code ec;
  for (const auto& name : *names) {
    // Any existing entry stops the move, including a dangling link, because the check does not
    // follow links; nothing in `to` is replaced.
    if (exists_no_follow(to / name))
      return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(to / name),
                                    util::error_text(std::make_error_code(std::errc::file_exists))));
    fs::rename(from / name, to / name, ec);
    // Only the first rename may meet another volume without failing. At that point nothing has
    // moved, so the call reports success with `across` set and leaves `from` as it was. The same
    // error on a later name is a failure, because part of the tree is already in `to`.
    if (ec == std::errc::cross_device_link && name == names->front()) {
      across = true;
      return {};
    }
    if (ec) return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(from / name), util::error_text(ec)));
  }
  return {};
}

std::vector<fs::path> old_roots_of(const fs::path& from) {
  // The recorded path comes first, so rebased tries it before the canonical form.
  std::vector<fs::path> roots{from};
  // The old tree may be gone already (recovery after a rename): its
  // parent still gives the canonical form.
  auto canonical = util::canonicalize_simple(from);
  if (!canonical && from.has_parent_path()) {
    auto parent = util::canonicalize_simple(from.parent_path());
    if (parent) canonical = *parent / from.filename();
  }
  // The canonical form is added only when it differs, so a path that is already canonical gives a
  // single root.
  if (canonical && !same_path(*canonical, from)) roots.push_back(*canonical);
  return roots;
}

util::Result<void> copy_tree(const fs::path& src, const fs::path& dst, CopyState& state) {
  auto failed = [](const fs::path& path, std::error_code ec) {
    return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(path), util::error_text(ec)));
  };
  // The root may be a link its user made; below it, links are never entered.
  auto dir_stat = platform::stat_path(src, true);
  if (!dir_stat) return failed(src, dir_stat.error());
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return failed(dst, ec);

  auto names = names_marker_first(src);
  if (!names) return failed(src, names.error());

  for (const auto& name : *names) {
    const fs::path from = src / name;
    const fs::path to = dst / name;
    auto stat = platform::stat_path(from, false);
    if (!stat) return failed(from, stat.error());
    if (stat->link) {
      fs::path target = fs::read_symlink(from, ec);
      if (ec) return failed(from, ec);
      // A link is copied as a link again, with its target moved out of the old roots; the link is
      // never followed to copy what it leads to.
      fs::create_symlink(rebased(target, state.old_roots, state.new_root), to, ec);
      if (ec) return failed(to, ec);
      continue;
    }
    if (stat->directory) {
      // The recursive call shares the state, so the counts and the hard-link map span the whole
      // tree.
      if (auto copied = copy_tree(from, to, state); !copied) return copied;
      continue;
    }
    // Sockets, pipes and device files are refused with not_supported rather than skipped.
    if (!stat->regular) return failed(from, std::make_error_code(std::errc::not_supported));
    if (stat->links >= 2) {
      // The first member of a link group that the walk meets is copied and remembered by (volume,
      // index). Each later member becomes a hard link to that copy. Example: three names of one
      // file give one copy of its bytes and two links, and the file counts once in files and
      // bytes.
      auto [known, fresh] = state.linked.try_emplace({stat->volume, stat->index}, to);
      if (!fresh) {
        fs::create_hard_link(known->second, to, ec);
        if (ec) return failed(to, ec);
        continue;
      }
    }
    auto input = platform::InputFile::open(from);
    if (!input) return failed(from, input.error());
    auto output = platform::NewFile::create(to, stat->exec_bits);
    if (!output) return failed(to, output.error());
    platform::CopySide side = platform::CopySide::Source;
    // routes[volume] inserts a default route the first time a source volume is seen. `side` tells
    // which end failed, so the error names the copy or the source.
    auto copied = platform::copy_file_contents(*input, *output, state.routes[stat->volume], stat->size, &side);
    if (!copied) return failed(side == platform::CopySide::Target ? to : from, copied.error());
    if (auto kept = output->set_permissions(stat->permissions); !kept) return failed(to, kept.error());
    if (auto kept = output->set_modified_ns(stat->mtime_ns); !kept) return failed(to, kept.error());
    // The close is checked because a write error may only show there. The file counts as copied
    // only after the close succeeds.
    if (auto closed = output->close(); !closed) return failed(to, closed.error());
    state.files += 1;
    state.bytes += stat->size;
    // bytes sums only the sizes of regular files copied, not of hard links made, and is reported
    // against total after each file.
    if (state.on_copied) state.on_copied(state.bytes, state.total);
  }
  // The directory's time and mode are set last. Adding entries changes a directory's write time,
  // and a read-only mode set first would block writing into it.
  if (auto kept = platform::set_modified_ns(dst, dir_stat->mtime_ns); !kept) return failed(dst, kept.error());
  fs::permissions(dst, static_cast<fs::perms>(dir_stat->permissions), ec);
  if (ec) return failed(dst, ec);
  return {};
}

util::Result<void> repoint_links(const fs::path& dir, const std::vector<fs::path>& old_roots,
                                 const fs::path& new_root) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(dir), util::error_text(ec)));
  // An error while advancing ends the loop and is reported after it, just as an error on opening
  // is reported before it.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    auto status = it->symlink_status(ec);
    if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(path), util::error_text(ec)));
    if (fs::is_symlink(status)) {
      fs::path target = fs::read_symlink(path, ec);
      if (ec)
        return util::fail(
            fmt::format("cannot read the link {}: {}", util::os_to_string_lossy(path), util::error_text(ec)));
      fs::path moved = rebased(target, old_roots, new_root);
      // Links that lead outside the old roots are left as they are.
      if (moved == target) continue;
      // A link cannot be retargeted in place, so it is removed and made again. The failure message
      // names the old target so the link can be remade by hand.
      fs::remove(path, ec);
      if (!ec) fs::create_symlink(moved, path, ec);
      if (ec)
        return util::fail(fmt::format("the link {} to {} could not be pointed at {}: {}",
                                      util::os_to_string_lossy(path), util::os_to_string_lossy(target),
                                      util::os_to_string_lossy(moved), util::error_text(ec)));
    } else if (fs::is_directory(status)) {
      // Directories are recognized without following links, so a link to a directory is re-pointed
      // itself but never walked into.
      if (auto inner = repoint_links(path, old_roots, new_root); !inner) return inner;
    }
  }
  if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(dir), util::error_text(ec)));
  return {};
}

util::Result<void> remove_owned_tree(const fs::path& dir, const fs::path& home, const fs::path& other, bool keep_dir) {
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  // This is checked before `ec`, so a missing `dir` counts as done whatever error the query
  // reports.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return util::fail(util::error_text(ec));
  const fs::path path = normal(fs::absolute(dir, ec));
  // The guards run before anything is deleted: the filesystem root, the home or any ancestor of
  // it, and any ancestor of `other` are refused.
  if (path == path.root_path()) return util::fail("it is the root directory");
  if (within(home, path))
    return util::fail(fmt::format("it is or holds Zelkorin's home {}", util::os_to_string_lossy(home)));
  if (!other.empty() && within(other, path))
    return util::fail(fmt::format("it holds {}", util::os_to_string_lossy(other)));
  if (status.type() == fs::file_type::symlink) {
    // The cache's root may be a link its user made (to another disk, say):
    // the tree it leads to goes when it is the cache's own, then the link.
    // A link that leads nowhere (its tree went already) goes alone.
    if (auto target = util::canonicalize_simple(path)) {
      // A link to anything but a directory is refused. A link to a directory has that directory
      // cleared under the same rules, with keep_dir passed down.
      if (!is_directory_followed(*target)) return util::fail("it is not a directory");
      if (auto removed = remove_owned_tree(*target, home, other, keep_dir); !removed) return removed;
    }
    // remove returns false without an error when the link is already gone, and that is accepted.
    if (!keep_dir && !fs::remove(path, ec) && ec) return util::fail(util::error_text(ec));
    return {};
  }
  if (status.type() != fs::file_type::directory) return util::fail("it is not a directory");

  const fs::path marker = path / kOwnedMarker;
  std::vector<fs::path> entries;
  bool marked = false;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Only a regular file counts as the marker. An entry of that name of another type, or one
    // whose type cannot be read, is treated as an ordinary entry.
    if (it->path().filename() == kOwnedMarker && it->symlink_status(type_ec).type() == fs::file_type::regular)
      marked = true;
    else
      entries.push_back(it->path());
  }
  if (ec) return util::fail(util::error_text(ec));
  // An empty directory may go without a marker; anything else that lacks one is refused before any
  // deletion.
  if (!entries.empty() && !marked)
    return util::fail(fmt::format("it is neither empty nor Zelkorin's cache (it has no {} file)", kOwnedMarker));
  // The marker goes last: a removal cut short leaves a tree still known as
  // the cache's own, for the next attempt. Links inside go as links.
  for (const auto& entry : entries) {
    if (auto removed = platform::remove_tree(entry); !removed)
      return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(entry), util::error_text(removed.error())));
  }
  // A marker that is already gone makes remove return false without an error, and that is
  // accepted.
  if (marked && !fs::remove(marker, ec) && ec) return util::fail(util::error_text(ec));
  if (keep_dir) return {};
  // A mount point cannot go: it stays, empty.
  if (!fs::remove(path, ec) && ec && ec != std::errc::device_or_resource_busy) return util::fail(util::error_text(ec));
  return {};
}

}  // namespace relocate
