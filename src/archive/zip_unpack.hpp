#pragma once
// One zip unpack: each entry checked and written into the destination made
// for it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/archive.hpp"
#include "util/error.hpp"

namespace archive {

util::Result<Unpacked> unpack_zip_entries(const fs::path& archive_path, std::string_view top_dir,
                                          const fs::path& destination, std::uint64_t limit);

}  // namespace archive
