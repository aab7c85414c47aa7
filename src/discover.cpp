/*
 * Reads the commit a Git working tree's HEAD points at straight from the repository files, without
 * running git. git_dir finds the repository directory, either a .git directory or a .git file
 * whose gitdir line points elsewhere. common_dir follows a commondir file to where shared refs
 * live. read_git_head then resolves HEAD, returning a detached id as written and looking up a
 * symbolic ref first as a loose file, then in packed-refs.
 */
#include "discover.hpp"

#include "platform/file_io.hpp"
#include "util/strings.hpp"

namespace discover {
namespace {

namespace fs = std::filesystem;

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // Strips a trailing CR, so files with CRLF line ends read the same.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<fs::path> git_dir(const fs::path& dir) {
  fs::path dot_git = dir / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return dot_git;
  auto text = platform::read_file(dot_git);
  if (!text) return std::nullopt;
  std::string line = first_line(*text);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  // A relative gitdir is taken against the directory holding the .git file.
  fs::path target = line.substr(kPrefix.size());
  return target.is_absolute() ? target : dir / target;
}

// A worktree keeps its refs in the common directory.
fs::path common_dir(const fs::path& git) {
  auto text = platform::read_file(git / "commondir");
  if (!text) return git;
  fs::path common = first_line(*text);
  return common.is_absolute() ? common : git / common;
}

}  // namespace

std::optional<std::string> read_git_head(const fs::path& dir) {
  auto git = git_dir(dir);
  if (!git) return std::nullopt;
  auto head = platform::read_file(*git / "HEAD");
  if (!head) return std::nullopt;
  std::string line = first_line(*head);
  constexpr std::string_view kRef = "ref: ";
  // A HEAD line without the ref prefix is a detached id, returned as written; an empty first line
  // gives nothing.
  if (!line.starts_with(kRef)) return line.empty() ? std::nullopt : std::optional(line);
  std::string ref = line.substr(kRef.size());
  for (const fs::path& base : {*git, common_dir(*git)}) {
    if (auto loose = platform::read_file(base / ref)) {
      std::string id = first_line(*loose);
      if (!id.empty()) return id;
    }
  }
  auto packed = platform::read_file(common_dir(*git) / "packed-refs");
  if (!packed) return std::nullopt;
  for (const auto& entry : util::split(*packed, '\n')) {
    auto blank = entry.find(' ');
    // Each packed line is an id, a blank and a ref name; only an exact ref name after the first
    // blank matches.
    if (blank != std::string::npos && entry.substr(blank + 1) == ref) return std::string(entry.substr(0, blank));
  }
  return std::nullopt;
}

}  // namespace discover
