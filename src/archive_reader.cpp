/*
 * Wraps libarchive behind Reader, loading the library's functions on first use into a table of
 * pointers bound by name. A Reader owns one libarchive handle in Impl. For tar it pulls data from
 * the caller's Source through the read_source callback; for zip it opens the file by path. next()
 * turns each header into an Entry, and read_block() returns the current entry's content until an
 * empty block. Every call goes through libarchive(), which relies on an open function having found
 * the library loaded.
 */
#include "archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "platform/shared_library.hpp"

namespace archive_reader {

namespace {

// The functions of libarchive the readers call, loaded on the first unpack so
// that a run that unpacks nothing never loads it and its compressors.
struct ArchiveApi {
  static constexpr platform::SystemLibrary library = platform::SystemLibrary::Archive;
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_set_error) set_error;
  decltype(&archive_read_support_format_tar) read_support_format_tar;
  decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&archive_read_open) read_open;
  decltype(&archive_read_open_filename) read_open_filename;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_data_block) read_data_block;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_sparse_count) entry_sparse_count;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_perm) entry_perm;
  decltype(&archive_entry_mtime_is_set) entry_mtime_is_set;
  decltype(&archive_entry_mtime) entry_mtime;
  decltype(&archive_entry_symlink_utf8) entry_symlink_utf8;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_entry_is_encrypted) entry_is_encrypted;

  // Each pointer is bound to the exported symbol of the same name.
  void bind_functions(platform::FunctionBinder& bind) {
    bind("archive_read_new", read_new);
    bind("archive_read_free", read_free);
    bind("archive_error_string", error_string);
    bind("archive_set_error", set_error);
    bind("archive_read_support_format_tar", read_support_format_tar);
    bind("archive_read_support_format_zip_seekable", read_support_format_zip_seekable);
    bind("archive_read_open", read_open);
    bind("archive_read_open_filename", read_open_filename);
    bind("archive_read_next_header", read_next_header);
    bind("archive_read_data_block", read_data_block);
    bind("archive_entry_pathname_utf8", entry_pathname_utf8);
    bind("archive_entry_pathname", entry_pathname);
    bind("archive_entry_hardlink", entry_hardlink);
    bind("archive_entry_filetype", entry_filetype);
    bind("archive_entry_sparse_count", entry_sparse_count);
    bind("archive_entry_size", entry_size);
    bind("archive_entry_perm", entry_perm);
    bind("archive_entry_mtime_is_set", entry_mtime_is_set);
    bind("archive_entry_mtime", entry_mtime);
    bind("archive_entry_symlink_utf8", entry_symlink_utf8);
    bind("archive_entry_symlink", entry_symlink);
    bind("archive_entry_is_encrypted", entry_is_encrypted);
  }
};

// Both open functions return this error when loading failed, so no Reader exists without the
// table.
const util::Result<ArchiveApi>& load_archive() { return platform::library_functions<ArchiveApi>(); }

// The table, once load_archive succeeded: every Reader is opened after it did.
const ArchiveApi& libarchive() { return *load_archive(); }

}  // namespace

struct Reader::Impl {
  // Null only when read_new failed; the destructor then frees nothing.
  archive* handle = nullptr;
  Source source;

  ~Impl() {
    if (handle) libarchive().read_free(handle);
  }

  std::string error() const {
    const char* text = libarchive().error_string(handle);
    return text ? text : "unknown error";
  }

  // Called by libarchive with the Impl as client data. On a failing block, the source's message
  // becomes the archive error and -1 reports the failure. The message is passed through "%s" so
  // any percent sign in it prints as written. An empty block returns 0, which libarchive takes as
  // the end of data.
  static la_ssize_t read_source(archive* a, void* self, const void** buffer) {
    auto block = static_cast<Impl*>(self)->source();
    if (!block) {
      libarchive().set_error(a, EIO, "%s", block.error().message.c_str());
      return -1;
    }
    *buffer = block->data();
    return static_cast<la_ssize_t>(block->size());
  }
};

// The move operations and destructor are defaulted here, where Impl is complete, because
// std::unique_ptr must be able to destroy it.
Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

util::Result<Reader> Reader::open_tar(Source source) {
  if (const auto& api = load_archive(); !api) return tl::unexpected(api.error());
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->handle = libarchive().read_new();
  if (!impl->handle) return util::fail("out of memory");
  // The data arrives decompressed: no filter is enabled, so nothing nested is
  // decompressed behind the caller's back.
  libarchive().read_support_format_tar(impl->handle);
  // The client data is the heap Impl, which keeps its address when the Reader is moved, since only
  // the unique_ptr moves. On failure, impl is destroyed on return, freeing the handle.
  if (libarchive().read_open(impl->handle, impl.get(), nullptr, &Impl::read_source, nullptr) != ARCHIVE_OK)
    return util::fail(impl->error());
  return Reader(std::move(impl));
}

util::Result<Reader> Reader::open_zip(const std::filesystem::path& path, std::size_t buffer_size) {
  if (const auto& api = load_archive(); !api) return tl::unexpected(api.error());
  auto impl = std::make_unique<Impl>();
  impl->handle = libarchive().read_new();
  if (!impl->handle) return util::fail("out of memory");
  // Only the seekable zip format is enabled, and no filter is.
  libarchive().read_support_format_zip_seekable(impl->handle);
  if (libarchive().read_open_filename(impl->handle, path.string().c_str(), buffer_size) != ARCHIVE_OK)
    return util::fail(impl->error());
  return Reader(std::move(impl));
}

namespace {

// Returns an empty name when neither form exists; EntryPaths::check refuses such a name.
std::string entry_name(archive_entry* entry) {
  // The UTF-8 form does not depend on the locale; the raw bytes are the
  // fallback for names stored in some other encoding.
  if (const char* utf8 = libarchive().entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = libarchive().entry_pathname(entry)) return raw;
  return {};
}

EntryType entry_type(archive_entry* entry) {
  // An entry with a hard-link target is a HardLink whatever file type it carries.
  if (libarchive().entry_hardlink(entry)) return EntryType::HardLink;
  switch (libarchive().entry_filetype(entry)) {
    case AE_IFREG:
      // A regular file with a sparse map becomes Sparse, which the tar unpacker refuses.
      return libarchive().entry_sparse_count(entry) > 0 ? EntryType::Sparse : EntryType::File;
    case AE_IFDIR:
      return EntryType::Directory;
    case AE_IFLNK:
      return EntryType::Symlink;
    case AE_IFCHR:
      return EntryType::Char;
    case AE_IFBLK:
      return EntryType::Block;
    case AE_IFIFO:
      return EntryType::Fifo;
    case AE_IFSOCK:
      return EntryType::Socket;
    default:
      return EntryType::Other;
  }
}

}  // namespace

util::Result<std::optional<Entry>> Reader::next() {
  archive_entry* raw = nullptr;
  int r = libarchive().read_next_header(impl_->handle, &raw);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  // A warning still yields the entry; only results below ARCHIVE_WARN, such as failed or fatal
  // ones, become the error.
  if (r < ARCHIVE_WARN) return util::fail(impl_->error());
  Entry entry;
  entry.name = entry_name(raw);
  entry.type = entry_type(raw);
  la_int64_t size = libarchive().entry_size(raw);
  // Negative sizes become 0, so the unsigned field never wraps.
  entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  entry.perm = static_cast<std::uint32_t>(libarchive().entry_perm(raw));
  if (libarchive().entry_mtime_is_set(raw)) entry.mtime = static_cast<std::int64_t>(libarchive().entry_mtime(raw));
  // Link targets are read only for symbolic links, UTF-8 first, and stay unset when neither form
  // exists; the tar unpacker refuses such a link.
  if (entry.type == EntryType::Symlink) {
    const char* target = libarchive().entry_symlink_utf8(raw);
    if (!target) target = libarchive().entry_symlink(raw);
    if (target) entry.link_target = target;
  }
  entry.encrypted = libarchive().entry_is_encrypted(raw) != 0;
  return std::optional<Entry>(std::move(entry));
}

util::Result<std::span<const std::uint8_t>> Reader::read_block() {
  const void* block = nullptr;
  std::size_t length = 0;
  la_int64_t offset = 0;
  int r;
  do {
    r = libarchive().read_data_block(impl_->handle, &block, &length, &offset);
  } while (r >= ARCHIVE_WARN && r != ARCHIVE_EOF && length == 0);
  if (r == ARCHIVE_EOF) return std::span<const std::uint8_t>();
  if (r < ARCHIVE_WARN) return util::fail(impl_->error());
  // The span points into memory libarchive keeps for this handle; both unpackers write it out
  // before reading the next block.
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(block), length);
}

}  // namespace archive_reader
