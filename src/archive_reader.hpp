#pragma once
// The tar and zip container readers behind archive unpacking, kept in a unit
// of their own because libarchive's `struct archive` and our `archive`
// namespace cannot share one. They only read: every check on what an entry
// may do is made by the unpacker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace archive_reader {

enum class EntryType { File, Directory, Symlink, HardLink, Char, Block, Fifo, Socket, Sparse, Other };

struct Entry {
  std::string name;  // as stored, after long names and pax headers; empty when unreadable
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::uint32_t perm = 0;  // permission bits of the stored mode
  std::optional<std::int64_t> mtime;
  std::optional<std::string> link_target;  // for symbolic links
  bool encrypted = false;
};

// Supplies the tar data in blocks; an empty block at its end.
using Source = std::function<util::Result<std::span<const std::uint8_t>>()>;

class Reader {
 public:
  static util::Result<Reader> open_tar(Source source);
  // Reads the central directory of the zip at `path` with the first entry.
  static util::Result<Reader> open_zip(const std::filesystem::path& path, std::size_t buffer_size);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry, or nothing at the end of the archive.
  util::Result<std::optional<Entry>> next();

  // The next block of the current entry's content; an empty block at its end.
  util::Result<std::span<const std::uint8_t>> read_block();

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace archive_reader
