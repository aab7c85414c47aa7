#pragma once
// How much a tree holds, counted without following links, and the caches
// outside a build directory that fill the disk on its behalf.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace inventory {

// {files, logical_bytes, allocated_bytes}: the shape of every size the
// inventory reports.
boost::json::object file_counts_json(std::uint64_t files, std::uint64_t logical_bytes, std::uint64_t allocated_bytes);

// {files, logical_bytes, allocated_bytes, category, root, complete}, or
// nothing when the root (followed when a link) is not a directory. A link
// inside the tree counts as one file of its own length and is never entered;
// what cannot be read makes `complete` false.
std::optional<boost::json::object> measure_tree(const std::filesystem::path& root, std::string_view category);

// The compiler cache's directory as sccache finds it: `SCCACHE_DIR` when set
// (even empty), else `<user home>/.cache/sccache`; nothing when the user's
// home is set but empty or neither is set.
std::optional<std::filesystem::path> compiler_cache_dir(const std::optional<std::string>& sccache_dir_var,
                                                        const std::optional<std::string>& home_var,
                                                        const std::optional<std::string>& userprofile_var);

// The compiler cache, then Cargo's registry and git caches under the program
// home's Cargo home: the measured ones that exist, in that order.
std::vector<boost::json::object> container_caches(const std::filesystem::path& program_home,
                                                  const std::optional<std::filesystem::path>& compiler_cache);

}  // namespace inventory
