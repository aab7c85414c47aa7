/*
 * Unpacks a tar or zip archive into a destination directory that this call creates, leaving the
 * reading of entries to the format-specific unpackers. Both functions refuse a destination that
 * already exists, create it with its parents, run the unpacker, and on failure remove the
 * directory they made. On failure they also prefix the error message with the archive path and
 * keep its kind. The tar path keeps the opened file for the decoder, while the zip path opens the
 * archive only to confirm that it is readable.
 */
#include "archive/archive.hpp"

#include <fmt/format.h>

#include "archive/decoder.hpp"
#include "archive/failure.hpp"
#include "archive/tar_unpack.hpp"
#include "archive/zip_unpack.hpp"

namespace archive {

namespace {

util::Error already_exists(const fs::path& destination) {
  return {util::ErrorKind::AlreadyExists, fmt::format("{} exists already", destination.string())};
}

util::Result<void> make_destination(const fs::path& destination) {
  std::error_code ec;
  fs::path parent = destination.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return io_error(ec, parent.string());
  // A plain create rather than "create all" so that a destination that
  // appeared since the check is refused, not shared with another unpack.
  if (!fs::create_directory(destination, ec)) {
    if (ec) return io_error(ec, destination.string());
    return tl::unexpected(already_exists(destination));
  }
  return {};
}

// symlink_status does not follow links, so a link or dangling link at the destination counts as
// existing; a status error gives type none and counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

util::Result<Unpacked> unpack_tar(const fs::path& archive, Compression compression, std::string_view top_dir,
                                  const fs::path& destination, std::uint64_t limit) {
  auto input = InputFile::open(archive);
  if (!input) return io_error(input.error());

  bool created = false;
  // created tells the cleanup whether this call made the directory, so a destination refused as
  // already existing is never removed.
  auto result = [&]() -> util::Result<Unpacked> {
    if (path_exists(destination)) return tl::unexpected(already_exists(destination));
    if (auto made = make_destination(destination); !made) return tl::unexpected(made.error());
    created = true;
    return unpack_tar_stream(**input, compression, top_dir, destination, limit);
  }();
  if (result) return result;
  if (created) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  return tl::unexpected(
      util::Error{result.error().kind, fmt::format("{}: {}", archive.string(), result.error().message)});
}

util::Result<Unpacked> unpack_zip(const fs::path& archive, std::string_view top_dir, const fs::path& destination,
                                  std::uint64_t limit) {
  if (path_exists(destination)) return tl::unexpected(already_exists(destination));
  {
    auto input = InputFile::open(archive);
    if (!input) return io_error(input.error());
  }
  if (auto made = make_destination(destination); !made) return tl::unexpected(made.error());

  auto result = unpack_zip_entries(archive, top_dir, destination, limit);
  if (result) return result;
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  return tl::unexpected(
      util::Error{result.error().kind, fmt::format("{}: {}", archive.string(), result.error().message)});
}

}  // namespace archive
