/*
 * Unpacks a compressed tar stream into a destination. The decoder started for the input is wrapped
 * in DecodeAhead and serves as the data source of a libarchive tar reader. Each entry's path
 * passes EntryPaths before anything is written for it. Directories are made and regular files are
 * written within a byte limit; every other type, symbolic links included, is refused. A decoding
 * failure is remembered when the source sees it, so later reader errors report the decoder's
 * message. After the last entry the rest of the stream is decoded too, and only then are the
 * totals returned.
 */
#include "archive/tar_unpack.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "archive/decode_ahead.hpp"
#include "archive/entry_paths.hpp"
#include "archive/failure.hpp"
#include "archive_reader.hpp"
#include "platform/file_io.hpp"

namespace archive {

namespace {

// Names an entry type for unpack_entry's refusal message; Other and any value not listed give
// "Unknown".
const char* type_name(archive_reader::EntryType type) {
  using archive_reader::EntryType;
  switch (type) {
    case EntryType::File:
      return "Regular";
    case EntryType::Directory:
      return "Directory";
    case EntryType::Symlink:
      return "Symlink";
    case EntryType::HardLink:
      return "Link";
    case EntryType::Char:
      return "Char";
    case EntryType::Block:
      return "Block";
    case EntryType::Fifo:
      return "Fifo";
    case EntryType::Socket:
      return "Socket";
    case EntryType::Sparse:
      return "GNUSparse";
    case EntryType::Other:
      break;
  }
  return "Unknown";
}

// One tar unpack: the decoder feeding the tar reader, and what was written.
class TarUnpack {
 public:
  // EntryPaths holds the top directory and destination by reference, so both must outlive this
  // object; unpack_tar_stream keeps them alive for the whole run.
  TarUnpack(Decoder& decoder, std::string_view top_dir, const fs::path& destination, std::uint64_t limit)
      : decoded_(decoder), paths_(top_dir, destination), limit_(limit) {}

  util::Result<Unpacked> run() {
    // The source remembers a decoding failure before handing it on, so cause() can report it
    // whatever the reader makes of it.
    auto opened = archive_reader::Reader::open_tar([this]() -> util::Result<std::span<const std::uint8_t>> {
      auto block = decoded_.next();
      if (!block) decode_error_ = block.error();
      return block;
    });
    if (!opened) return refuse(cause(opened.error().message));
    archive_reader::Reader& reader = *opened;

    for (;;) {
      auto entry = reader.next();
      if (!entry) return refuse(cause(entry.error().message));
      if (!*entry) break;
      auto done = unpack_entry(reader, **entry);
      // The first refused or failed entry ends the unpack, and nothing here removes the files
      // written before it.
      if (!done) return tl::unexpected(done.error());
    }
    // The tar reader stops at the end-of-archive blocks; the rest of the
    // stream still carries the integrity check of the last block.
    for (;;) {
      auto block = decoded_.next();
      // A failure here refuses the whole unpack, even after every entry has been written.
      if (!block) return refuse(block.error().message);
      if (block->empty()) break;
    }
    return totals_;
  }

 private:
  // A decoding failure is the cause of whatever the tar reader then says.
  std::string cause(const std::string& reader_error) const {
    return decode_error_ ? decode_error_->message : reader_error;
  }

  util::Result<void> unpack_entry(archive_reader::Reader& reader, const archive_reader::Entry& entry) {
    using archive_reader::EntryType;
    // Long names and pax headers were already applied to this entry by the reader.
    const std::string& name = entry.name;
    auto relative = paths_.check(name);
    if (!relative) return tl::unexpected(relative.error());
    // The top directory's own entry writes nothing.
    if (!*relative) return {};
    fs::path full = paths_.full(**relative);

    switch (entry.type) {
      case EntryType::File:
        return unpack_file(reader, entry, **relative, full);
      case EntryType::Directory:
        return paths_.make_dir(name, **relative);
      // Every symbolic link ends the unpack with a refusal. A missing or escaping target is
      // reported first, and the parent directories are made before the final refusal.
      case EntryType::Symlink: {
        if (!entry.link_target) return refuse(fmt::format("{}: a symbolic link without a target", name));
        const std::string& target = *entry.link_target;
        if (!link_stays_inside(**relative, target))
          return refuse(fmt::format("{} links outside the archive ({})", name, target));
        auto made = paths_.make_parents(**relative);
        if (!made) return made;
        return refuse(fmt::format("{} is a symbolic link (to {}), which is not unpacked on this platform",
                                  full.string(), target));
      }
      default:
        return refuse(fmt::format("{}: entries of type {} are not unpacked", name, type_name(entry.type)));
    }
  }

  util::Result<void> unpack_file(archive_reader::Reader& reader, const archive_reader::Entry& entry,
                                 const fs::path& relative, const fs::path& full) {
    const std::string& name = entry.name;
    // Declared sizes are checked before anything is written.
    if (entry.size > limit_ - totals_.bytes) return refuse(fmt::format("the archive holds more than {} bytes", limit_));
    // The limit check above cannot underflow: totals_.bytes only grows by sizes that passed it, so
    // it never exceeds limit_. With limit_ 100 and 60 bytes counted, a 50-byte entry is refused,
    // since 50 > 40.
    auto made = paths_.make_parents(relative);
    if (!made) return made;
    // Of the stored mode only the execute bits are kept: an unpacked
    // toolchain's programs must run.
    auto file = platform::NewFile::create(full, entry.perm & 0111);
    if (!file) return io_error(file.error(), name);

    std::uint64_t copied = 0;
    for (;;) {
      auto block = reader.read_block();
      if (!block) {
        // A reader failure caused by decoding is reported as the decoding error; otherwise the
        // entry is taken to be cut short.
        if (decode_error_) return refuse(decode_error_->message);
        return refuse(fmt::format("{} ends after {} of {} bytes", name, copied, entry.size));
      }
      if (block->empty()) break;
      auto written = file->write_all(block->data(), block->size());
      if (!written) return io_error(written.error(), name);
      copied += block->size();
    }
    // Checked against the declared size, which is also what the totals count.
    if (copied < entry.size) return refuse(fmt::format("{} ends after {} of {} bytes", name, copied, entry.size));
    if (entry.mtime) {
      auto set = file->set_modified(*entry.mtime);
      if (!set) return io_error(set.error(), name);
    }
    auto closed = file->close();
    if (!closed) return io_error(closed.error(), name);
    totals_.files += 1;
    // The declared size is added, not the bytes copied, which matches the limit check made before
    // writing.
    totals_.bytes += entry.size;
    return {};
  }

  DecodeAhead decoded_;
  EntryPaths paths_;
  std::uint64_t limit_;
  Unpacked totals_;
  std::optional<util::Error> decode_error_;
};

}  // namespace

util::Result<Unpacked> unpack_tar_stream(InputFile& input, Compression compression, std::string_view top_dir,
                                         const fs::path& destination, std::uint64_t limit) {
  auto decoder = start_decoder(input, compression);
  if (!decoder) return refuse(decoder.error().message);
  return TarUnpack(**decoder, top_dir, destination, limit).run();
}

}  // namespace archive
