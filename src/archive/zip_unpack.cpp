/*
 * Unpacks a zip file by path through the seekable libarchive reader, one entry at a time. Each
 * name passes EntryPaths. Names ending in a separator become directories, and regular files are
 * created without the stored permission bits. Any other type, or an encrypted entry, refuses the
 * unpack. The byte limit counts decompressed bytes across all files and is checked as they are
 * written, not from declared sizes.
 */
#include "archive/zip_unpack.hpp"

#include <string>

#include <fmt/format.h>

#include "archive/decoder.hpp"
#include "archive/entry_paths.hpp"
#include "archive/failure.hpp"
#include "archive_reader.hpp"
#include "platform/file_io.hpp"

namespace archive {

util::Result<Unpacked> unpack_zip_entries(const fs::path& archive_path, std::string_view top_dir,
                                          const fs::path& destination, std::uint64_t limit) {
  auto opened = archive_reader::Reader::open_zip(archive_path, kReadBuffer);
  if (!opened) return refuse(fmt::format("not a zip archive: {}", opened.error()));
  archive_reader::Reader& reader = *opened;

  EntryPaths paths(top_dir, destination);
  Unpacked totals;
  // index counts every entry, skipped and directory ones included, and numbers the messages.
  for (std::uint64_t index = 0;; ++index) {
    auto next = reader.next();
    if (!next) {
      // The central directory is read with the first entry.
      if (index == 0) return refuse(fmt::format("not a zip archive: {}", next.error()));
      return refuse(fmt::format("entry {}: {}", index, next.error()));
    }
    if (!*next) break;
    const archive_reader::Entry& entry = **next;
    if (entry.encrypted) return refuse(fmt::format("entry {}: the entry is encrypted", index));

    const std::string& stored = entry.name;
    auto relative = paths.check(stored);
    if (!relative) return tl::unexpected(relative.error());
    if (!*relative) continue;
    fs::path full = paths.full(**relative);

    // check refused empty names, so back() has a character.
    if (is_separator(stored.back())) {
      if (auto made = paths.make_dir(stored, **relative); !made) return tl::unexpected(made.error());
      continue;
    }
    // The reader gives entries without a recorded type (MS-DOS ones, or
    // external attributes of 0) the regular-file type.
    if (entry.type != archive_reader::EntryType::File)
      return refuse(fmt::format("{}: only directories and regular files are unpacked from a zip", stored));

    if (auto made = paths.make_parents(**relative); !made) return tl::unexpected(made.error());
    auto file = platform::NewFile::create(full, 0);
    if (!file) return io_error(file.error(), stored);

    // Counted as decompressed, so a small archive cannot fill the disk.
    std::uint64_t allowed = limit - totals.bytes;
    std::uint64_t copied = 0;
    // At most one byte past the allowance is written, which is enough to tell an oversized entry
    // apart. With allowed 10 and copied 8, a 5-byte block is cut to 3, copied becomes 11, and the
    // loop exits into the refusal. An entry of exactly 10 bytes copies 10, then reads its empty
    // end block and passes.
    while (copied <= allowed) {
      auto block = reader.read_block();
      if (!block) return refuse(fmt::format("entry {}: {}", index, block.error()));
      if (block->empty()) break;
      std::size_t take = block->size();
      if (allowed - copied < take) take = static_cast<std::size_t>(allowed - copied + 1);
      auto written = file->write_all(block->data(), take);
      if (!written) return io_error(written.error(), stored);
      copied += take;
    }
    if (copied > allowed) return refuse(fmt::format("the archive holds more than {} bytes", limit));
    auto closed = file->close();
    if (!closed) return io_error(closed.error(), stored);
    totals.files += 1;
    // Here copied never exceeds allowed, so totals.bytes stays at or below limit and the next
    // subtraction cannot underflow.
    totals.bytes += copied;
  }
  return totals;
}

}  // namespace archive
