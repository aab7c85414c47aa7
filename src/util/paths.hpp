#pragma once
// Canonical paths, paths as text, the directories above a path, and the
// search for programs on PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/error.hpp"

namespace util {

IoResult<std::filesystem::path> canonicalize_simple(const std::filesystem::path& path);
std::filesystem::path canonical_or_given(const std::filesystem::path& path);
std::string os_to_string_lossy(const std::filesystem::path& path);

// `dir` (made absolute) and every directory above it, nearest first, ending
// with the root: the one walk for files searched for upwards. Lexical, so a
// symbolic link in `dir` is walked out of by name, as a shell's `cd ..` does.
std::vector<std::filesystem::path> ancestors(const std::filesystem::path& dir);

// The file names a program may have in `dir`, most likely first.
std::vector<std::filesystem::path> exe_candidates(const std::filesystem::path& dir, std::string_view program);
// The first program of that name on the process's PATH that it may execute
// (the search children are started with too).
std::optional<std::filesystem::path> find_on_path(std::string_view program);
// The same on the PATH of `env`.
std::optional<std::filesystem::path> find_on_path(std::string_view program, const Environment& env);

// Where the remembered answer called `name` lives in the cache.
std::filesystem::path memo_path(const std::filesystem::path& cache_dir, std::string_view name);

}  // namespace util
