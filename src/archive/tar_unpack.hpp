#pragma once
// One tar unpack: the decoder feeding the tar reader, each entry checked and
// written into the destination made for it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/archive.hpp"
#include "archive/decoder.hpp"
#include "util/error.hpp"

namespace archive {

util::Result<Unpacked> unpack_tar_stream(InputFile& input, Compression compression, std::string_view top_dir,
                                         const fs::path& destination, std::uint64_t limit);

}  // namespace archive
