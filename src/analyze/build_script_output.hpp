#pragma once
// What a build script's run directory tells of its run: when, how long, and
// which directives it printed to Cargo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "inventory/layout_rules.hpp"

namespace analyze {

// The build-script record, or nothing when the run directory has no
// "invoked.timestamp".
std::optional<boost::json::object> build_script_output(const inventory::BuildScriptPaths& paths,
                                                       std::string_view out_dir, std::uint64_t session_start_ns,
                                                       std::uint64_t session_end_ns);

// The largest of `start_ns` and the modification times of those named files
// in `dir` that exist and can be read.
std::uint64_t latest_mtime(const std::filesystem::path& dir, const std::vector<std::string_view>& names,
                           std::uint64_t start_ns);

}  // namespace analyze
