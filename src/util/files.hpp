#pragma once
// What a path names on disk: file identity, regular files, modification
// times and directories made on demand.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/fs.hpp"
#include "util/error.hpp"

namespace util {

using FileIdentity = platform::FileIdentity;
using platform::file_identity;

struct FileKey {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileKey&) const = default;
};
std::optional<FileKey> try_file_identity(const std::filesystem::path& path);
IoResult<bool> has_other_links(const std::filesystem::path& path);

struct RegularFileProbe {
  bool is_regular = false;
  bool no_reparse_point = false;
};
// What `path` names, links followed: nothing when it is missing (a dangling
// link too). Regular means a regular file: not a directory, a device, a FIFO
// or a socket.
std::optional<RegularFileProbe> probe_regular_file(const std::filesystem::path& path);
// Whether `path` names a regular file, links followed.
bool names_regular_file(const std::filesystem::path& path);

// Last modification in nanoseconds since 1970, links followed; nothing when
// the path cannot be read or the time is not after 1970.
std::optional<std::uint64_t> modified_ns(const std::filesystem::path& path);

// Size, modification time (0 before 1970), permission bits and kind of what
// `path` names, links followed; nothing when it cannot be read.
struct FileStat {
  std::uint64_t bytes = 0;
  std::uint64_t mtime_ns = 0;
  bool regular = false;
  std::uint32_t permissions = 0;  // mode & 07777
};
std::optional<FileStat> stat_file(const std::filesystem::path& path);

// Where a write to `path` lands once every link at its end is followed: the
// file the last link names, which need not exist; `path` itself when it is
// no link. A relative link is read from the link's own directory.
IoResult<std::filesystem::path> resolve_links(const std::filesystem::path& path);
IoResult<void> ensure_dir(const std::filesystem::path& path);

}  // namespace util
