/*
 * Path helpers for a move: lexical comparisons on normalised paths, and existence checks that
 * either stop at a link or follow it.
 */
#include "relocate/places.hpp"

#include <algorithm>
#include <system_error>

namespace relocate {
namespace fs = std::filesystem;

fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // Drops the empty last component a trailing separator leaves, so `a/b/` becomes `a/b`; `/` keeps
  // its separator.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return normal(a) == normal(b); }

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // fs::equivalent fails when either path is missing, and that counts as different.
  return same_path(a, b) || (fs::equivalent(a, b, ec) && !ec);
}

bool within(const fs::path& path, const fs::path& dir) {
  fs::path p = normal(path), d = normal(dir);
  auto [dir_end, path_at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return dir_end == d.end();
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace relocate
