/*
 * Path helpers over std::filesystem and the platform layer: canonical forms with a fallback, the
 * chain of ancestor directories, and program lookup on PATH, from a given environment or the
 * process's own.
 */
#include "util/paths.hpp"

#include "platform/fs.hpp"
#include "util/env.hpp"
#include "util/unicode.hpp"

namespace util {

namespace fs = std::filesystem;

IoResult<fs::path> canonicalize_simple(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return io_fail(ec);
  return canonical;
}

// Any failure, such as a path that does not exist, gives back the path as it was passed in.
fs::path canonical_or_given(const fs::path& path) {
  auto canonical = canonicalize_simple(path);
  return canonical ? *canonical : path;
}

std::string os_to_string_lossy(const fs::path& path) { return to_valid_utf8(path.native()); }

std::vector<fs::path> ancestors(const fs::path& dir) {
  std::error_code ec;
  // A relative directory is made absolute against the working directory; if that fails, the path
  // is walked as given.
  fs::path current = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) current = dir;
  // "/a/b/" names the same directory as "/a/b"; visit it once.
  if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
  std::vector<fs::path> chain;
  for (;;) {
    chain.push_back(current);
    fs::path parent = current.parent_path();
    // The walk stops at the root, whose parent is itself, or at a relative path's first component,
    // whose parent is empty: "/a/b" gives "/a/b", "/a", "/".
    if (parent.empty() || parent == current) return chain;
    current = std::move(parent);
  }
}

std::vector<fs::path> exe_candidates(const fs::path& dir, std::string_view program) {
  return platform::exe_candidates(dir, program);
}

std::optional<fs::path> find_on_path(std::string_view program, const Environment& env) {
  auto path = env.var("PATH");
  // Without a PATH variable no program is found.
  if (!path) return std::nullopt;
  return platform::find_program(program, *path);
}

std::optional<fs::path> find_on_path(std::string_view program) { return find_on_path(program, process_environment()); }

fs::path memo_path(const fs::path& cache_dir, std::string_view name) { return cache_dir / "memo" / std::string(name); }

}  // namespace util
