#pragma once
// How a move compares and inspects the paths it is given: component by
// component, and without following a link where the name itself counts.

#include <filesystem>

namespace relocate {

// Without a trailing separator or `.` and `..` components, so that paths
// compare component by component.
std::filesystem::path normal(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The same directory, spelt alike or reached through a link.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `dir` or lies beneath it.
bool within(const std::filesystem::path& path, const std::filesystem::path& dir);
bool exists_no_follow(const std::filesystem::path& path);
bool is_directory_followed(const std::filesystem::path& path);

}  // namespace relocate
