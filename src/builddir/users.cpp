/*
 * Works out what is using a build directory, for a message naming the user. It checks, in order: a
 * live holder recorded by a hold entry beside the directory, a process whose image lies inside it,
 * a process working inside it, and a process working inside its workspace's checkout. Paths are
 * compared as backslash-separated component lists, after `comparable_path` strips verbatim
 * prefixes and trailing separators. `workspace_checkout` finds that checkout by climbing from the
 * workspace root through submodule `.git` files to the enclosing repository.
 */
#include <algorithm>

#include "builddir/builddir.hpp"
#include "platform/file_io.hpp"
#include "proc.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace builddir {

namespace {

// Names a pid with its process name from the list; a pid not in the list, or listed with an empty
// name, gives just "process N".
std::string who(std::uint32_t pid, const std::vector<platform::ProcessEntry>& processes) {
  for (const auto& p : processes)
    if (p.pid == pid)
      return p.name.empty() ? fmt::format("process {}", pid) : fmt::format("process {} ({})", pid, p.name);
  return fmt::format("process {}", pid);
}

// Splits on backslashes only and keeps empty parts, so "C:\a\\b" gives "C:", "a", "", "b", and
// "\\srv\x" starts with two empty parts; it expects text already passed through `comparable_path`.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == '\\') {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

}  // namespace

// Makes two spellings of a path compare equal as text: "\\?\UNC\srv\share\x\" becomes
// "\\srv\share\x", and "\\?\C:\w" becomes "C:\w". Letter case is kept as it is.
std::string comparable_path(const fs::path& path) {
  std::string text = util::os_to_string_lossy(path);
  std::ranges::replace(text, '/', '\\');
  // The 8 characters of "\\?\UNC\" are dropped and the two leading backslashes of a UNC path are
  // put back.
  if (text.starts_with("\\\\?\\UNC\\"))
    text = "\\\\" + text.substr(8);
  else if (text.starts_with("\\\\?\\"))
    text = text.substr(4);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

// True when every component of `dir` matches the start of `path`'s, equal paths included; whole
// components are compared, so "C:\work2" is not within "C:\work".
bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = components(comparable_path(path));
  auto d = components(comparable_path(dir));
  if (d.size() > p.size()) return false;
  return std::equal(d.begin(), d.end(), p.begin());
}

fs::path workspace_checkout(const fs::path& root, const util::Environment& env) {
  std::optional<fs::path> home = util::user_home_dir(env);
  // The home directory is canonicalised so it compares with the canonical root passed in.
  if (home) home = util::canonical_or_given(*home);
  std::optional<fs::path> submodule;
  std::optional<fs::path> stop;
  for (fs::path d = root;;) {
    std::error_code ec;
    fs::path git = d / ".git";
    // Any `.git` entry counts, whether a file, a directory or a symlink (which is not followed);
    // an error while checking is treated as no entry.
    if (fs::symlink_status(git, ec).type() != fs::file_type::not_found && !ec) {
      // A `.git` at the filesystem root becomes the stop, which the final check then rejects, so
      // the root is returned.
      if (!d.has_parent_path() || d.parent_path() == d) {
        stop = d;
        break;
      }
      // A `.git` that cannot be read as a file, or whose first line is not "gitdir:", makes `d`
      // the checkout.
      auto text = platform::read_file(git);
      if (!text) {
        stop = d;
        break;
      }
      std::string line = text->substr(0, text->find('\n'));
      if (line.ends_with('\r')) line.pop_back();
      if (!line.starts_with("gitdir:")) {
        stop = d;
        break;
      }
      std::string rest = line.substr(7);
      auto first = rest.find_first_not_of(" \t");
      auto last = rest.find_last_not_of(" \t");
      // The path after "gitdir:" is trimmed of spaces and tabs; a value of only blanks becomes
      // empty.
      rest = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
      fs::path gitdir{rest};
      // A gitdir through a "modules" component marks a submodule, so the walk goes on to the
      // parent; `submodule` ends up holding the outermost submodule passed.
      if (std::ranges::any_of(gitdir, [](const fs::path& c) { return c == "modules"; })) {
        submodule = d;
        d = d.parent_path();
        continue;
      }
      stop = d;
      break;
    }
    // At the filesystem root with no repository found above, the outermost submodule is used, and
    // with none `stop` stays empty.
    if (!d.has_parent_path() || d.parent_path() == d) {
      if (submodule) stop = submodule;
      break;
    }
    d = d.parent_path();
  }
  if (!stop) return root;
  // A checkout at the filesystem root, or one containing the home directory, is not used, so the
  // workspace root itself is returned instead.
  if (!stop->has_parent_path() || stop->parent_path() == *stop || (home && path_within(*home, *stop))) return root;
  return *stop;
}

std::optional<std::string> build_dir_user(const fs::path& build_dir,
                                          const std::vector<platform::ProcessEntry>& processes) {
  return build_dir_user(build_dir, processes, util::process_environment());
}

// The first match wins and later checks are skipped; nothing is returned when no holder, process
// or checkout user is found.
std::optional<std::string> build_dir_user(const fs::path& build_dir,
                                          const std::vector<platform::ProcessEntry>& processes,
                                          const util::Environment& env) {
  fs::path builds = build_dir.parent_path();
  // A path with no parent or an empty last component, such as one ending in a separator, cannot be
  // checked.
  if (builds.empty() || build_dir.filename().empty()) return std::nullopt;
  std::string name = util::to_valid_utf8(build_dir.filename().native());
  std::error_code ec;
  // An error opening or advancing the listing ends the scan without failing.
  for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
    auto hold = parse_hold_name(util::to_valid_utf8(it->path().filename().native()));
    // A hold entry counts only for this directory's name, a non-zero pid and a process still
    // alive.
    if (hold && hold->first == name && hold->second != 0 && proc::is_process_alive(hold->second))
      return fmt::format("{} holds it (`zelko path --hold-for`)", who(hold->second, processes));
  }
  std::optional<fs::path> checkout;
  // The checkout is looked for only when the marker's workspace root holds a Cargo.toml.
  if (auto marker = read_build_dir_marker(build_dir)) {
    std::error_code ignored;
    if (fs::is_regular_file(marker->workspace_root / "Cargo.toml", ignored))
      checkout = workspace_checkout(util::canonical_or_given(marker->workspace_root), env);
  }
  // The build directory is canonicalised; the process image and working paths are compared as the
  // entries give them.
  fs::path dir = util::canonical_or_given(build_dir);
  for (const auto& p : processes)
    if (p.image_path && path_within(*p.image_path, dir))
      return fmt::format("{} runs {} from it", who(p.pid, processes), util::os_to_string_lossy(*p.image_path));
  for (const auto& p : processes)
    if (p.current_dir && path_within(*p.current_dir, dir))
      return fmt::format("{} works in it ({})", who(p.pid, processes), util::os_to_string_lossy(*p.current_dir));
  // The checkout test runs last, being the broadest: a process anywhere in the checkout counts.
  if (checkout)
    for (const auto& p : processes)
      if (p.current_dir && path_within(*p.current_dir, *checkout))
        return fmt::format("{} works in {}, in its workspace's checkout {}", who(p.pid, processes),
                           util::os_to_string_lossy(*p.current_dir), util::os_to_string_lossy(*checkout));
  return std::nullopt;
}

}  // namespace builddir
