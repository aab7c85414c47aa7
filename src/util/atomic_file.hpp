#pragma once
// Whole-file writes that readers never see half done: the bytes go to a
// temporary file beside the target, which is then renamed over it.

#include <filesystem>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace util {

// Writes through a temporary file beside the target, renamed over it. With
// `flush`, the file and then its directory reach the disk before returning.
IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, bool flush);
IoResult<void> write_bytes_durable(const std::filesystem::path& target, std::string_view bytes);
IoResult<void> write_bytes(const std::filesystem::path& target, std::string_view bytes);
IoResult<void> write_json_durable(const std::filesystem::path& target, const boost::json::value& value);
IoResult<void> write_json(const std::filesystem::path& target, const boost::json::value& value);

// The name an atomic write of `target` first tries for its temporary file
// (".<name>.<pid>.tmp"); when something is there already, the write leaves
// it alone and adds a random part (".<name>.<pid>.<random>.tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& target);

}  // namespace util
