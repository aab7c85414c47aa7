#pragma once
// Whole-file writes that readers never see half done: the bytes go to a
// temporary file beside the target, which is then renamed over it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/file_io.hpp"
#include "util/error.hpp"

namespace util {

// What a write keeps of the file it replaces, and how readable the new one is.
struct WriteOptions {
  // The file and then its directory reach the disk before returning.
  bool flush = false;
  // For the user's own files, which may be links to files kept elsewhere: a
  // link at the target stays, and the file it names is replaced in its own
  // directory, keeping its permission bits. Without it, whatever is at the
  // target, a link too, is replaced by a file with the usual bits.
  bool keep_existing = false;
  // The permission bits the new file may have at most (mode & 07777), beside
  // what the umask takes away: a copy of a private file's content stays
  // private.
  std::uint32_t permissions_at_most = 07777;
};

// The permission bits at most of a file that holds what a file with
// `source_permissions` holds: its owner reads and writes it, and group and
// others read it only where they may read the source. A copy never shows
// what its source keeps from them.
constexpr std::uint32_t copy_permissions_at_most(std::uint32_t source_permissions) {
  return 0600 | (source_permissions & 0044);
}

// Writes through a temporary file beside the target, renamed over it.
IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const WriteOptions& options);
IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, bool flush);
// The same for content made piece by piece: `fill` writes into the new
// temporary file (created with `exec_bits`, mode & 0111), which is renamed
// over the target only when `fill` succeeds and removed otherwise.
IoResult<void> write_file_atomic_with(const std::filesystem::path& target, std::uint32_t exec_bits,
                                      const std::function<IoResult<void>(platform::NewFile&)>& fill);
IoResult<void> write_bytes_durable(const std::filesystem::path& target, std::string_view bytes);
IoResult<void> write_bytes(const std::filesystem::path& target, std::string_view bytes);
IoResult<void> write_json_durable(const std::filesystem::path& target, const boost::json::value& value,
                                  std::uint32_t permissions_at_most = 07777);
IoResult<void> write_json(const std::filesystem::path& target, const boost::json::value& value);

// The name an atomic write of `target` first tries for its temporary file
// (".<name>.<pid>.tmp"); when something is there already, the write leaves
// it alone and adds a random part (".<name>.<pid>.<random>.tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Whether `name` is of the shape of such a temporary file: one a write cut
// short (a killed process) can leave behind.
bool is_temp_file_name(const std::filesystem::path& name);

}  // namespace util
