#pragma once
// Unpacking of downloaded archives (toolchain components as tar.xz, our own
// release installers as zip or tar.gz) into a directory that did not exist
// before. Every entry is checked before anything is written: nothing lands
// outside the destination or goes through a link, only directories and
// regular files are unpacked, and a failed unpack leaves no destination.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/error.hpp"

namespace archive {

namespace fs = std::filesystem;

struct Unpacked {
  std::uint64_t files = 0;  // regular files written
  std::uint64_t bytes = 0;  // sum of their sizes
};

// How a tar archive is compressed: toolchain components come as xz, our own
// releases as gzip.
enum class Compression { Xz, Gzip };

// Unpacks the tar archive compressed with `compression` at `archive`, taking
// the entries under `top_dir` into `destination`, which must not exist.
// Refuses more than `limit` bytes of file content.
util::Result<Unpacked> unpack_tar(const fs::path& archive, Compression compression, std::string_view top_dir,
                                  const fs::path& destination, std::uint64_t limit);

// The same for a zip archive.
util::Result<Unpacked> unpack_zip(const fs::path& archive, std::string_view top_dir, const fs::path& destination,
                                  std::uint64_t limit);

}  // namespace archive
