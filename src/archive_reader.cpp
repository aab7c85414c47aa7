#include "archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace archive_reader {

struct Reader::Impl {
  archive* handle = nullptr;
  Source source;

  ~Impl() {
    if (handle) archive_read_free(handle);
  }

  std::string error() const {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
  }

  static la_ssize_t read_source(archive* a, void* self, const void** buffer) {
    auto block = static_cast<Impl*>(self)->source();
    if (!block) {
      archive_set_error(a, EIO, "%s", block.error().message.c_str());
      return -1;
    }
    *buffer = block->data();
    return static_cast<la_ssize_t>(block->size());
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

util::Result<Reader> Reader::open_tar(Source source) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->handle = archive_read_new();
  if (!impl->handle) return util::fail("out of memory");
  // The data arrives decompressed: no filter is enabled, so nothing nested is
  // decompressed behind the caller's back.
  archive_read_support_format_tar(impl->handle);
  if (archive_read_open(impl->handle, impl.get(), nullptr, &Impl::read_source, nullptr) != ARCHIVE_OK)
    return util::fail(impl->error());
  return Reader(std::move(impl));
}

util::Result<Reader> Reader::open_zip(const std::filesystem::path& path, std::size_t buffer_size) {
  auto impl = std::make_unique<Impl>();
  impl->handle = archive_read_new();
  if (!impl->handle) return util::fail("out of memory");
  archive_read_support_format_zip_seekable(impl->handle);
  if (archive_read_open_filename(impl->handle, path.string().c_str(), buffer_size) != ARCHIVE_OK)
    return util::fail(impl->error());
  return Reader(std::move(impl));
}

namespace {

std::string entry_name(archive_entry* entry) {
  // The UTF-8 form does not depend on the locale; the raw bytes are the
  // fallback for names stored in some other encoding.
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

EntryType entry_type(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return EntryType::HardLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return archive_entry_sparse_count(entry) > 0 ? EntryType::Sparse : EntryType::File;
    case AE_IFDIR: return EntryType::Directory;
    case AE_IFLNK: return EntryType::Symlink;
    case AE_IFCHR: return EntryType::Char;
    case AE_IFBLK: return EntryType::Block;
    case AE_IFIFO: return EntryType::Fifo;
    case AE_IFSOCK: return EntryType::Socket;
    default: return EntryType::Other;
  }
}

}  // namespace

util::Result<std::optional<Entry>> Reader::next() {
  archive_entry* raw = nullptr;
  int r = archive_read_next_header(impl_->handle, &raw);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  if (r < ARCHIVE_WARN) return util::fail(impl_->error());
  Entry entry;
  entry.name = entry_name(raw);
  entry.type = entry_type(raw);
  la_int64_t size = archive_entry_size(raw);
  entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  entry.perm = static_cast<std::uint32_t>(archive_entry_perm(raw));
  if (archive_entry_mtime_is_set(raw)) entry.mtime = static_cast<std::int64_t>(archive_entry_mtime(raw));
  if (entry.type == EntryType::Symlink) {
    const char* target = archive_entry_symlink_utf8(raw);
    if (!target) target = archive_entry_symlink(raw);
    if (target) entry.link_target = target;
  }
  entry.encrypted = archive_entry_is_encrypted(raw) != 0;
  return std::optional<Entry>(std::move(entry));
}

util::Result<std::span<const std::uint8_t>> Reader::read_block() {
  const void* block = nullptr;
  std::size_t length = 0;
  la_int64_t offset = 0;
  int r;
  do {
    r = archive_read_data_block(impl_->handle, &block, &length, &offset);
  } while (r >= ARCHIVE_WARN && r != ARCHIVE_EOF && length == 0);
  if (r == ARCHIVE_EOF) return std::span<const std::uint8_t>();
  if (r < ARCHIVE_WARN) return util::fail(impl_->error());
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(block), length);
}

}  // namespace archive_reader
