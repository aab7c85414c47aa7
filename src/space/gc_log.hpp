#pragma once
// `<cache>/gc-log.jsonl`: one line per collection that did something.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace space {

bool is_current_gc_log_line(std::string_view line);
bool is_current_gc_log_line(const boost::json::value& value);
// The last `count` lines of format 3, oldest first.
std::vector<boost::json::value> read_gc_log(const std::filesystem::path& cache_dir, std::size_t count);
// Keeps the last 200 lines; "cannot log the collection in {}: {}" on failure.
util::Result<void> append_gc_log(const std::filesystem::path& cache_dir, const boost::json::object& line);

}  // namespace space
