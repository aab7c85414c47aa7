#pragma once
// The paths stored in an archive, checked before anything is written for
// them: each lies under the top directory, is made of plain names only, and
// no ancestor of it inside the destination is a link.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/failure.hpp"
#include "util/error.hpp"

namespace archive {

namespace fs = std::filesystem;

// Relative directory paths (generic form) inside one destination already seen
// to be real directories, so each is inspected once.
using VerifiedDirs = std::unordered_set<std::string>;

// The entry's path with the top directory removed, made of plain names only;
// nothing for the top directory itself. Both "/" and "\" separate.
util::Result<std::optional<fs::path>> strip_top_dir(std::string_view entry, std::string_view top_dir);

// Succeeds when every ancestor of `relative` inside `destination` is either
// missing or a real directory (not a link).
util::Result<void> check_entry_path(const fs::path& destination, const fs::path& relative, VerifiedDirs& verified);

// Whether a link at `relative` whose target is `target` points inside the
// unpacked tree when resolved from the link's directory.
bool link_stays_inside(const fs::path& relative, std::string_view target);

inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// The one check every entry of either format passes before anything is
// written for it, and the directories made for it: the entry has a path,
// lies under the top directory, is made of plain names only, and no ancestor
// of it inside the destination is a link or something else than a directory.
class EntryPaths {
 public:
  EntryPaths(std::string_view top_dir, const fs::path& destination) : top_dir_(top_dir), destination_(destination) {}

  // The entry's path relative to the destination; nothing for the top
  // directory itself.
  util::Result<std::optional<fs::path>> check(std::string_view name) {
    if (name.empty()) return refuse("an entry without a readable path");
    // The zip reader hands over some names with "\" already turned into "/";
    // messages show every name so, whichever format it came from.
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    auto relative = strip_top_dir(shown, top_dir_);
    if (!relative) return refuse(relative.error().message);
    if (!*relative) return std::optional<fs::path>();
    auto checked = check_entry_path(destination_, **relative, verified_);
    if (!checked) return refuse(fmt::format("{}: {}", shown, checked.error().message));
    return relative;
  }

  fs::path full(const fs::path& relative) const { return destination_ / relative; }

  // Creates the directories above `relative` that are not known to be there.
  util::Result<void> make_parents(const fs::path& relative) {
    fs::path parent = relative.parent_path();
    if (parent.empty() || verified_.contains(parent.generic_string())) return {};
    std::error_code ec;
    fs::create_directories(destination_ / parent, ec);
    if (ec) return io_error(ec, (destination_ / parent).string());
    return {};
  }

  util::Result<void> make_dir(std::string_view name, const fs::path& relative) {
    std::error_code ec;
    fs::create_directories(full(relative), ec);
    if (ec) return io_error(ec, name);
    return {};
  }

 private:
  std::string_view top_dir_;
  const fs::path& destination_;
  VerifiedDirs verified_;
};

}  // namespace archive
