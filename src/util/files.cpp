#include "util/files.hpp"

#include "platform/fs.hpp"

namespace util {

namespace fs = std::filesystem;

std::optional<FileKey> try_file_identity(const fs::path& path) {
  auto id = file_identity(path);
  if (!id) return std::nullopt;
  return FileKey{id->volume, id->index};
}

IoResult<bool> has_other_links(const fs::path& path) {
  auto id = file_identity(path);
  if (!id) return tl::unexpected(id.error());
  return id->links > 1;
}

std::optional<RegularFileProbe> probe_regular_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
  // The metadata is the link's target's, so what a link names is probed, as
  // the PATH search takes it; the target itself is never a link. Devices,
  // FIFOs and sockets are not regular: reading one can block or never end.
  return RegularFileProbe{status.type() == fs::file_type::regular, true};
}

bool names_regular_file(const std::filesystem::path& path) {
  auto probe = probe_regular_file(path);
  return probe && probe->is_regular;
}

std::optional<std::uint64_t> modified_ns(const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  // A time before 1970 reads as 0, which is no last modification to go by.
  if (!stat || stat->mtime_ns == 0) return std::nullopt;
  return stat->mtime_ns;
}

std::optional<FileStat> stat_file(const fs::path& path) {
  auto stat = platform::stat_path(path, true);
  if (!stat) return std::nullopt;
  return FileStat{stat->size, stat->mtime_ns, stat->regular, stat->permissions};
}

IoResult<fs::path> resolve_links(const fs::path& path) {
  // The kernel's own limit of links followed in one lookup.
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    auto stat = platform::stat_path(current, false);
    if (!stat) {
      if (stat.error() == std::errc::no_such_file_or_directory) return current;
      return io_fail(stat.error());
    }
    if (!stat->link) return current;
    std::error_code ec;
    fs::path named = fs::read_symlink(current, ec);
    if (ec) return io_fail(ec);
    current = named.is_absolute() ? named : current.parent_path() / named;
  }
  return io_fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

IoResult<void> ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return io_fail(ec);
  return {};
}

}  // namespace util
