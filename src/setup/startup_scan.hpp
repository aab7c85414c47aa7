#pragma once
// Doctor's look at why typing `cargo` might not reach Zelkorin: the start-up
// files the user's shell reads, and the programs named `zelko` or `cargo`
// that come before Zelkorin's on PATH, each with the line that put its
// directory there.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installed_by.hpp"

namespace setup {

namespace fs = std::filesystem;

// One line that names a directory.
struct PathMatch {
  fs::path file;
  std::vector<std::pair<fs::path, std::size_t>> sourced_from;  // source lines leading to `file`, outermost first
  std::size_t line = 0;                                        // counting from 1
};

// One program that comes before Zelkorin's on PATH.
struct PathFinding {
  fs::path program;
  fs::path canonical;
  std::optional<install::InstalledBy> installed_by;
  std::optional<PathMatch> placed_by;  // the last line that names its directory
  std::size_t earlier = 0;             // other lines that name it
};

struct PathScan {
  std::vector<PathFinding> findings;  // in PATH order; for one directory `zelko` before `cargo`
  bool cargo_is_ours = false;
};

// The start-up files the login shell `shell` reads, in reading order, with
// the system's configuration directory `etc` ("/etc").
std::vector<fs::path> doctor_setup_checks(const std::optional<std::string>& shell, const fs::path& home,
                                          const fs::path& etc);

// `zelko` is the installed program, <home>/bin/zelko.
PathScan scan_shell_startup_files(std::string_view path_value, const fs::path& zelko,
                                  const std::vector<fs::path>& files, const std::optional<fs::path>& home);

// Adds to `matches` the lines of `file` (and of the files it sources, at most
// eight deep) that name one of `forms`; `read` holds the files read already.
void scan_startup_file(const fs::path& file, const std::vector<std::pair<fs::path, std::size_t>>& sourced_from,
                       const std::vector<std::string>& forms, bool brew, const std::optional<fs::path>& home,
                       std::set<fs::path>& read, std::vector<PathMatch>& matches);

}  // namespace setup
