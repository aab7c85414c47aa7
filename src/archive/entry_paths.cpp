/*
 * Checks the paths stored in archive entries before anything is written. strip_top_dir turns an
 * entry name into a path relative to the expected top directory, rejecting absolute paths and ".."
 * components. check_entry_path walks that path's parent directories on disk, refusing links and
 * non-directories, and records those that passed in VerifiedDirs so later entries skip them.
 * link_stays_inside decides lexically whether a link target stays inside the unpacked tree.
 */
#include "archive/entry_paths.hpp"

#include <vector>

#include <fmt/format.h>

#include "archive/failure.hpp"
#include "platform/fs.hpp"

namespace archive {

namespace {

// What one component of a path stored in an archive is.
enum class ComponentKind { Name, Current, Parent, Root, DrivePrefix };

// text is a view into the string given to split_components and is valid only while that string
// lives.
struct Component {
  ComponentKind kind;
  std::string_view text;
};

// Splits a path stored in an archive by the rules of the platforms archives
// come from: "/" and "\" both separate, and a leading drive ("C:") or
// separator makes the path absolute wherever it is unpacked.
std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> components;
  std::size_t i = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    components.push_back({ComponentKind::DrivePrefix, path.substr(0, 2)});
    i = 2;
  }
  // The root is recorded without moving i, and the loop below skips the separator; "C:\a\..\b"
  // gives DrivePrefix, Root, Name a, Parent, Name b.
  if (i < path.size() && is_separator(path[i])) {
    components.push_back({ComponentKind::Root, path.substr(i, 1)});
  }
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    // Repeated separators are skipped above, so an empty name is only found after trailing
    // separators at the end of the path.
    if (i == start) break;
    std::string_view name = path.substr(start, i - start);
    ComponentKind kind = name == "."    ? ComponentKind::Current
                         : name == ".." ? ComponentKind::Parent
                                        : ComponentKind::Name;
    components.push_back({kind, name});
  }
  return components;
}

}  // namespace

util::Result<std::optional<fs::path>> strip_top_dir(std::string_view entry, std::string_view top_dir) {
  auto components = split_components(entry);
  std::size_t i = 0;
  while (i < components.size() && components[i].kind == ComponentKind::Current) ++i;
  if (i == components.size() || components[i].kind != ComponentKind::Name || components[i].text != top_dir)
    return util::fail(fmt::format("{} is not inside {}/", entry, top_dir));
  fs::path relative;
  for (++i; i < components.size(); ++i) {
    if (components[i].kind == ComponentKind::Current) continue;
    if (components[i].kind != ComponentKind::Name)
      return util::fail(fmt::format("{} is not a plain relative path", entry));
    relative /= fs::path(components[i].text);
  }
  // An entry naming the top directory itself, such as "pkg/", gives an empty optional: there is
  // nothing to write.
  if (relative.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(relative));
}

util::Result<void> check_entry_path(const fs::path& destination, const fs::path& relative, VerifiedDirs& verified) {
  fs::path current;
  for (const auto& name : relative.parent_path()) {
    current /= name;
    std::string key = current.generic_string();
    if (verified.contains(key)) continue;
    fs::path full = destination / current;
    std::error_code ec;
    auto status = fs::symlink_status(full, ec);
    // The first missing directory ends the check, since nothing below it exists yet; it is not
    // recorded, so a later entry checks it again once it has been created.
    if (status.type() == fs::file_type::not_found) return {};
    if (ec) return io_error(ec, full.string());
    if (status.type() == fs::file_type::symlink || platform::is_name_surrogate(full))
      return refuse(fmt::format("{} is a symbolic link", full.string()));
    if (status.type() != fs::file_type::directory) return refuse(fmt::format("{} is not a directory", full.string()));
    verified.insert(std::move(key));
  }
  return {};
}

bool link_stays_inside(const fs::path& relative, std::string_view target) {
  std::size_t depth = 0;
  // depth starts as the number of directories above the link: "bin/tool" gives 1, so target
  // "../lib/x" never goes below 0 and passes, while "../../x" would need to and fails.
  for (auto it = relative.begin(); it != relative.end(); ++it) ++depth;
  if (depth > 0) --depth;
  for (const auto& component : split_components(target)) {
    switch (component.kind) {
      case ComponentKind::Current:
        break;
      case ComponentKind::Name:
        ++depth;
        break;
      case ComponentKind::Parent:
        if (depth == 0) return false;
        --depth;
        break;
      case ComponentKind::Root:
      case ComponentKind::DrivePrefix:
        return false;
    }
  }
  return true;
}

}  // namespace archive
